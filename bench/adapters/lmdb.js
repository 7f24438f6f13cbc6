'use strict';
// LMDB through lmdb-js with string values: synchronous puts, each its own synced commit.
const path = require('path');

module.exports = {
  name: 'lmdb',
  ours: false,
  durable: true,
  file: true,
  available() {
    try { require('lmdb'); return true; } catch (e) { return `lmdb not installed (${e.message.split('\n')[0]})`; }
  },
  open(dir) {
    const { open } = require('lmdb');
    const db = open({ path: path.join(dir, 'store.mdb'), encoding: 'string' });
    return {
      get: (k) => { const v = db.get(k); return v === undefined ? null : v; },
      set: (k, v) => db.putSync(k, v),
      remove: (k) => db.removeSync(k),
      findPrefix: (prefix) => {
        const end = prefix.slice(0, -1) + String.fromCharCode(prefix.charCodeAt(prefix.length - 1) + 1);
        return Array.from(db.getKeys({ start: prefix, end }));
      },
      bulk(keys, values) {
        db.transactionSync(() => {
          for (let i = 0; i < keys.length; i++) db.put(keys[i], values[i]);
        });
        return { loaded: keys.length };
      },
      close: () => db.close(),
    };
  },
};
