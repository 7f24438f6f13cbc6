'use strict';
// Our B-tree engine store. Every set is its own durable commit and there is no batch call, so a
// bulk load is a run of commits that stops at the deadline; the rows say how far it got.
const path = require('path');
const { classOf } = require('./tarnwell');

module.exports = {
  name: 'KeyValueDB',
  ours: true,
  durable: true,
  boundedBulk: true,
  file: true,
  available: () => classOf('KeyValueDB').reason ?? true,
  open(dir) {
    const KeyValueDB = classOf('KeyValueDB').cls;
    const db = new KeyValueDB(path.join(dir, 'store.nesk'));
    return {
      get: (k) => db.get(k),
      set: (k, v) => db.set(k, v),
      remove: (k) => db.remove(k),
      findPrefix: (prefix) => db.findKeys(prefix + '*'),
      bulk(keys, values, deadline) {
        let i = 0;
        for (; i < keys.length && process.hrtime.bigint() < deadline; i++) db.set(keys[i], values[i]);
        return { loaded: i };
      },
      close: () => db.close(),
    };
  },
};
