'use strict';
// The `dirty` package: an in-memory Map with an append-only JSON-lines log written behind the
// caller. A write counts when the log stream has taken it (its 'drain').
const path = require('path');

function flushed(db) {
  if (db._queue.size === 0 && db._inFlightWrites <= 0) return null;
  return new Promise((resolve) => db.once('drain', resolve));
}

module.exports = {
  name: 'dirty',
  ours: false,
  durable: false,
  file: true,
  available() {
    try { require('dirty'); return true; } catch (e) { return `dirty not installed (${e.message.split('\n')[0]})`; }
  },
  async open(dir, file) {
    const Dirty = require('dirty');
    const db = new Dirty(file ?? path.join(dir, 'store.log'));
    await new Promise((resolve, reject) => { db.once('load', resolve); db.once('error', reject); });
    return {
      db,
      get: (k) => { const v = db.get(k); return v === undefined ? null : v; },
      set: (k, v) => db.set(k, v),
      remove: (k) => db.rm(k),
      findPrefix: (prefix) => {
        const out = [];
        db.forEach((k) => { if (k.startsWith(prefix)) out.push(k); });
        return out;
      },
      async bulk(keys, values) {
        for (let i = 0; i < keys.length; i++) db.set(keys[i], values[i]);
        await flushed(db);
        return { loaded: keys.length };
      },
      finish: () => flushed(db),
      close: () => new Promise((resolve) => {
        db.once('write_close', resolve);
        db.close();
      }),
    };
  },
};
