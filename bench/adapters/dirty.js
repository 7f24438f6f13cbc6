'use strict';
// Our append-only log store. It has no batch call, so a bulk load is a run of sets.
const path = require('path');
const { classOf } = require('./tarnwell');

module.exports = {
  name: 'Dirty',
  ours: true,
  durable: false,
  file: true,
  available: () => classOf('Dirty').reason ?? true,
  open(dir) {
    const Dirty = classOf('Dirty').cls;
    const db = new Dirty(path.join(dir, 'store.log'));
    return {
      get: (k) => db.get(k),
      set: (k, v) => db.set(k, v),
      remove: (k) => db.remove(k),
      findPrefix: (prefix) => db.findKeys(prefix + '*'),
      bulk(keys, values) {
        for (let i = 0; i < keys.length; i++) db.set(keys[i], values[i]);
        return { loaded: keys.length };
      },
      close: () => db.close(),
    };
  },
};
