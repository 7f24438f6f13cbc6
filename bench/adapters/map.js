'use strict';
// A plain JavaScript Map: the in-memory store a user gets for free.
module.exports = {
  name: 'Map',
  ours: false,
  durable: false,
  file: false,
  available: () => true,
  open() {
    const db = new Map();
    return {
      get: (k) => { const v = db.get(k); return v === undefined ? null : v; },
      set: (k, v) => { db.set(k, v); },
      remove: (k) => { db.delete(k); },
      findPrefix: (prefix) => {
        const out = [];
        for (const k of db.keys()) if (k.startsWith(prefix)) out.push(k);
        return out;
      },
      bulk(keys, values) {
        for (let i = 0; i < keys.length; i++) db.set(keys[i], values[i]);
        return { loaded: keys.length };
      },
      close: () => db.clear(),
    };
  },
};
