'use strict';
// Our SQLite store over a database file; bulk loads go through doBulk.
const path = require('path');
const { classOf } = require('./tarnwell');

module.exports = {
  name: 'SQLite',
  ours: true,
  durable: true,
  file: true,
  available: () => classOf('SQLite').reason ?? true,
  open(dir) {
    const SQLite = classOf('SQLite').cls;
    const db = new SQLite(path.join(dir, 'store.db'));
    return {
      get: (k) => db.get(k),
      set: (k, v) => db.set(k, v),
      remove: (k) => db.remove(k),
      findPrefix: (prefix) => db.findKeys(prefix + '*'),
      bulk(keys, values) {
        const ops = new Array(keys.length);
        for (let i = 0; i < keys.length; i++) ops[i] = { type: 'set', key: keys[i], value: values[i] };
        db.doBulk(ops);
        return { loaded: keys.length };
      },
      close: () => db.close(),
    };
  },
};
