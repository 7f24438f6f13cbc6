'use strict';
// The engine for JavaScript (tarnwell/nesk): the same files as KeyValueDB, every set outside a
// transaction its own durable commit, a bulk load one transaction with one commit.
const path = require('path');
const { classOf } = require('./tarnwell');

module.exports = {
  name: 'Database',
  ours: true,
  durable: true,
  file: true,
  available: () => classOf('Database', 'nesk.js').reason ?? true,
  open(dir) {
    const { cls: Database } = classOf('Database', 'nesk.js');
    const db = new Database(path.join(dir, 'store.nesk'));
    return {
      get: (k) => db.get(k),
      set: (k, v) => db.set(k, v),
      remove: (k) => db.remove(k),
      findPrefix: (prefix) => {
        const end = prefix.slice(0, -1) + String.fromCharCode(prefix.charCodeAt(prefix.length - 1) + 1);
        return db.getRange({ start: prefix, end }).map((pair) => pair.key);
      },
      bulk(keys, values) {
        db.transaction((txn) => {
          for (let i = 0; i < keys.length; i++) txn.set(keys[i], values[i]);
        });
        return { loaded: keys.length };
      },
      close: () => db.close(),
    };
  },
};
