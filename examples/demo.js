'use strict';
// A short tour of every store class that this build of tarnwell exports.
const fs = require('fs');
const os = require('os');
const path = require('path');
const tarnwell = require('..');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-demo-'));
const show = (label, value) => console.log(`  ${label} -> ${JSON.stringify(value)}`);

try {
  console.log('SQLite (a table in an SQLite file):');
  const sql = new tarnwell.SQLite(path.join(dir, 'demo.sqlite'));
  show("set('user:1', 'ada')", sql.set('user:1', 'ada'));
  sql.doBulk([
    { type: 'set', key: 'user:2', value: 'grace' },
    { type: 'set', key: 'tmp:1', value: 'scratch' },
    { type: 'remove', key: 'user:1' },
  ]);
  show("get('user:2')", sql.get('user:2'));
  show("findKeys('*', 'tmp*')", sql.findKeys('*', 'tmp*'));
  sql.close();

  console.log('MemoryDB (a map in memory):');
  const mem = new tarnwell.MemoryDB();
  mem.set('pad:a', '1');
  mem.set('pad:b', '2');
  mem.set('other', '3');
  show("findKeys('pad:*').sort()", mem.findKeys('pad:*').sort());
  mem.remove('pad:a');
  show("get('pad:a')", mem.get('pad:a'));
  mem.close();

  console.log('Dirty (an append-only log of JSON lines):');
  const file = path.join(dir, 'demo.log');
  const log = new tarnwell.Dirty(file);
  log.set('user:1', 'ada');
  log.set('user:1', 'ada lovelace');
  log.set('user:2', 'grace');
  log.remove('user:2');
  show("get('user:1')", log.get('user:1'));
  show("get('user:2')", log.get('user:2'));
  show("findKeys('user:*')", log.findKeys('user:*'));
  log.close();
  console.log('  the log file:');
  for (const line of fs.readFileSync(file, 'utf8').trimEnd().split('\n')) console.log(`    ${line}`);

  console.log('KeyValueDB (a Nesk B-tree file; every write durable on return):');
  const nesk = path.join(dir, 'demo.nesk');
  let kv = new tarnwell.KeyValueDB(nesk);
  kv.set('pad:abc:2', 'second');
  kv.set('pad:abc:1', 'first');
  kv.set('pad:abd:1', 'elsewhere');
  show("findKeys('pad:abc:*')", kv.findKeys('pad:abc:*'));
  kv.remove('pad:abc:2');
  kv.close();
  kv = new tarnwell.KeyValueDB(nesk);
  show("get('pad:abc:1') after reopening", kv.get('pad:abc:1'));
  show("get('pad:abc:2')", kv.get('pad:abc:2'));
  try {
    new tarnwell.KeyValueDB(nesk);
  } catch (e) {
    console.log(`  a second open of the same file throws ${e.code}: ${e.message}`);
  }
  kv.close();
  kv.destroy();

  try {
    mem.findKeys('a(');
  } catch (e) {
    console.log(`  a refused pattern throws ${e.code}: ${e.message.split('\n')[0]}...`);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
