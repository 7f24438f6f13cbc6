'use strict';
// LevelDB through classic-level: writes with sync: true (each its own synced commit), reads with
// the synchronous getSync, prefix search as a key range.
const path = require('path');

module.exports = {
  name: 'classic-level',
  ours: false,
  durable: true,
  file: true,
  available() {
    try { require('classic-level'); return true; } catch (e) { return `classic-level not installed (${e.message.split('\n')[0]})`; }
  },
  async open(dir) {
    const { ClassicLevel } = require('classic-level');
    const db = new ClassicLevel(path.join(dir, 'store.level'), { keyEncoding: 'utf8', valueEncoding: 'utf8' });
    await db.open();
    const sync = { sync: true };
    return {
      get: (k) => { const v = db.getSync(k); return v === undefined ? null : v; },
      set: (k, v) => db.put(k, v, sync),
      remove: (k) => db.del(k, sync),
      findPrefix: (prefix) => {
        const end = prefix.slice(0, -1) + String.fromCharCode(prefix.charCodeAt(prefix.length - 1) + 1);
        return db.keys({ gte: prefix, lt: end }).all();
      },
      async bulk(keys, values) {
        const ops = new Array(keys.length);
        for (let i = 0; i < keys.length; i++) ops[i] = { type: 'put', key: keys[i], value: values[i] };
        await db.batch(ops, sync);
        return { loaded: keys.length };
      },
      close: () => db.close(),
    };
  },
};
