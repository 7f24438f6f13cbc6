'use strict';
// Our in-memory store.
const { classOf } = require('./tarnwell');

module.exports = {
  name: 'MemoryDB',
  ours: true,
  durable: false,
  file: false,
  native: true,
  available: () => classOf('MemoryDB').reason ?? true,
  open() {
    const MemoryDB = classOf('MemoryDB').cls;
    const db = new MemoryDB();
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
