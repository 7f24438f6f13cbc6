'use strict';
// The SQLite binding most Node.js users pick, with our store's schema and statements and SQLite's
// default settings. Two ways to use it: preparing each statement per call, as our store does, and
// keeping prepared statements, as a tuned program would.
const path = require('path');

const SCHEMA = 'CREATE TABLE IF NOT EXISTS store (key TEXT PRIMARY KEY, value TEXT)';
const GET = 'SELECT value FROM store WHERE key = ?';
const SET = 'REPLACE INTO store VALUES (?,?)';
const DEL = 'DELETE FROM store WHERE key = ?';
const FIND = 'SELECT key FROM store WHERE key LIKE ?';

function available() {
  try {
    require('better-sqlite3');
    return true;
  } catch (e) {
    return `better-sqlite3 not installed (${e.message.split('\n')[0]})`;
  }
}

function make(name, cached) {
  return {
    name,
    ours: false,
    durable: true,
    file: true,
    available,
    // options.pageCacheKiB: the page cache to use instead of the binding's own default.
    open(dir, options = {}) {
      const Database = require('better-sqlite3');
      const db = new Database(path.join(dir, 'store.db'));
      if (options.pageCacheKiB) db.pragma(`cache_size = -${options.pageCacheKiB}`);
      db.exec(SCHEMA);
      const cache = new Map();
      const stmt = cached
        ? (sql) => { let s = cache.get(sql); if (!s) cache.set(sql, (s = db.prepare(sql))); return s; }
        : (sql) => db.prepare(sql);
      return {
        get: (k) => { const row = stmt(GET).get(k); return row === undefined ? null : row.value; },
        set: (k, v) => stmt(SET).run(k, v).changes,
        remove: (k) => { stmt(DEL).run(k); },
        findPrefix: (prefix) => stmt(FIND).pluck().all(prefix + '%'),
        bulk(keys, values) {
          const set = db.prepare(SET);
          db.transaction(() => {
            for (let i = 0; i < keys.length; i++) set.run(keys[i], values[i]);
          })();
          return { loaded: keys.length };
        },
        close: () => db.close(),
      };
    },
  };
}

module.exports = [
  make('better-sqlite3 (prepare per call)', false),
  make('better-sqlite3 (cached statements)', true),
];
