'use strict';
// The `KeyValueDB` class: persistence, findKeys order and prefixes, closed and destroyed
// stores, one instance per file, foreign files, closing at exit, and a writer killed at any
// moment.
const nodeTest = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const crypto = require('node:crypto');
const { spawn, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { KeyValueDB, MemoryDB } = require('../..');
const { tempDir, throwsCode } = require('./helpers');

const root = path.resolve(__dirname, '../..');
// Every test here needs the class; a build without it skips them.
const test = (name, fn) =>
  nodeTest(name, { skip: typeof KeyValueDB !== 'function' && 'this build has no KeyValueDB class' }, fn);
const bytewise = (a) => [...a].sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)));
// Bit 1 of the header's flags byte: set on disk while a writer has the file open.
const needsRepair = (file) => (fs.readFileSync(file)[9] & 2) !== 0;

function newFile(t) {
  return path.join(tempDir(t, 'tarnwell-kvdb-'), 'store.nesk');
}

function open(t, file = newFile(t)) {
  const db = new KeyValueDB(file);
  t.after(() => db.close());
  return db;
}

test('a new file reads as empty and is clean once closed', (t) => {
  const file = newFile(t);
  const db = open(t, file);
  assert.ok(fs.existsSync(file));
  assert.equal(db.get('a'), null);
  assert.deepEqual(db.findKeys('*'), []);
  assert.equal(db.close(), undefined);
  assert.equal(needsRepair(file), false);
});

test('set, replace and remove are kept across instances', (t) => {
  const file = newFile(t);
  let db = open(t, file);
  const pairs = [
    ['', 'empty key'],
    ['k', ''],
    ['nul\u0000inside', 'v\u0000v'],
    ['é日本😀', 'e\u0301'],
    ['line\nfeed', 'a\r\nb'],
    ['long', 'x'.repeat(200000)],
  ];
  for (const [k, v] of pairs) assert.equal(db.set(k, v), undefined);
  db.set('k', 'replaced');
  assert.equal(db.remove('never set'), undefined);
  assert.equal(db.remove('nul'), undefined);
  db.close();
  db = open(t, file);
  for (const [k, v] of pairs) assert.equal(db.get(k), k === 'k' ? 'replaced' : v, JSON.stringify(k));
  db.remove('k');
  assert.equal(db.get('k'), null);
  // A lone surrogate reaches the store as U+FFFD, as every string crossing into UTF-8 does.
  db.set('\uD800', 's');
  assert.equal(db.get('\uFFFD'), 's');
});

test('remove of a key never set commits an empty table', (t) => {
  const file = newFile(t);
  const db = open(t, file);
  db.remove('a');
  db.close();
  const again = open(t, file);
  assert.deepEqual(again.findKeys('*'), []);
  assert.equal(again.get('a'), null);
});

test('findKeys lists keys in ascending bytewise order, not UTF-16 order', (t) => {
  const db = open(t);
  const keys = ['b', '\u{1F600}', 'a', '\uFFFF', 'B', '', 'é', 'ab', 'a\u0000'];
  for (const k of keys) db.set(k, 'v');
  assert.deepEqual(db.findKeys('*'), bytewise(keys));
  // U+FFFF sorts before U+1F600 in UTF-8, after it in UTF-16.
  assert.deepEqual(db.findKeys('*').slice(-2), ['\uFFFF', '\u{1F600}']);
});

test('findKeys by prefix gives exactly the whole walk filtered by the patterns', (t) => {
  const keys = [
    '', 'key', 'key:', 'key:0', 'key:01', 'key:01:a', 'key:010', 'key:02', 'key;', 'kez',
    'pad:abc', 'pad:abc:', 'pad:abc:rev:1', 'pad:abc:rev:2', 'pad:abd:1', 'pad:ab', 'pad:abc\n1',
    'é', 'é日', 'é日本', 'é日\u{1F600}', 'éa', 'f', 'user:42', 'user:420', 'user:4', 'K',
  ];
  const patterns = [
    ['*'], ['key:01*'], ['key:01*', 'key:01:*'], ['pad:abc:*'], ['pad:abc*'], ['pad:abc:*', '*2'],
    ['é日*'], ['é*', 'é日*'], ['user:42'], ['user:4*'], ['key'], ['k*'], ['(?i)k*'], ['key:0[12]*'],
    ['key:0|pad*'], ['*:rev:*'], ['kez*'], ['nothing*'], [''], ['pad:abc(:rev:1|)'], ['\u{1F600}*'],
  ];
  const empty = open(t);
  const db = open(t);
  const mem = new MemoryDB();
  for (const k of [...keys].reverse()) {
    db.set(k, `v:${k}`);
    mem.set(k, `v:${k}`);
  }
  for (const [key, notKey] of patterns) {
    const label = `${key} / ${notKey}`;
    assert.deepEqual(db.findKeys(key, notKey), bytewise(mem.findKeys(key, notKey)), label);
    assert.deepEqual(empty.findKeys(key, notKey), [], label);
  }
});

test('a pattern that does not compile fails before the table is read', (t) => {
  const db = open(t);
  db.set('a', '1');
  const e = throwsCode(assert, () => db.findKeys('a('), 'GenericFailure',
    /^Error \{ status: GenericFailure, reason: "Syntax\(\\n~{79}\\nregex parse error:\\n/);
  assert.ok(e.message.endsWith('\\n)", maybe_raw: 0x0 }'), e.message);
  // the exclusion is compiled too, even when nothing matches the pattern
  throwsCode(assert, () => db.findKeys('zzz*', '['), 'GenericFailure', /^Error \{ status: GenericFailure/);
  throwsCode(assert, () => db.findKeys('\u0000('), 'GenericFailure', /\\u\{0\}/);
});

test('a closed store refuses every call but close and destroy', (t) => {
  const file = newFile(t);
  const db = new KeyValueDB(file);
  db.set('a', '1');
  assert.equal(db.close(), undefined);
  assert.equal(db.close(), undefined);
  for (const call of [() => db.get('a'), () => db.set('a', '2'), () => db.remove('a'), () => db.findKeys('*')]) {
    throwsCode(assert, call, 'GenericFailure', 'Db not initialized');
  }
  assert.equal(needsRepair(file), false);
  assert.equal(db.destroy(), undefined);
  assert.equal(fs.existsSync(file), false);
  throwsCode(assert, () => db.destroy(), 'GenericFailure', 'No such file or directory (os error 2)');
});

test('destroy deletes the file of an open store, which stays usable until close', (t) => {
  const file = newFile(t);
  const db = open(t, file);
  db.set('a', '1');
  db.destroy();
  assert.equal(fs.existsSync(file), false);
  db.set('b', '2');
  assert.equal(db.get('a'), '1');
  db.close();
  const fresh = open(t, file);
  assert.equal(fresh.get('a'), null);
});

test('one path is open in one instance at a time', async (t) => {
  const file = newFile(t);
  const first = new KeyValueDB(file);
  first.set('a', '1');
  throwsCode(assert, () => new KeyValueDB(file), 'GenericFailure', 'DatabaseAlreadyOpen');
  // nor in another worker of this process
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { KeyValueDB } = require(workerData.root);
    try { new KeyValueDB(workerData.file); parentPort.postMessage('opened'); }
    catch (e) { parentPort.postMessage(e.message); }
  `;
  const message = await new Promise((resolve, reject) => {
    const w = new Worker(code, { eval: true, workerData: { root, file } });
    w.once('message', resolve);
    w.once('error', reject);
  });
  assert.equal(message, 'DatabaseAlreadyOpen');
  assert.equal(first.get('a'), '1');
  first.close();
  const second = open(t, file);
  assert.equal(second.get('a'), '1');
});

test('a file that is not ours is refused and left as it was', (t) => {
  const dir = tempDir(t, 'tarnwell-kvdb-');
  const ours = path.join(dir, 'ours.nesk');
  const db = new KeyValueDB(ours);
  db.set('a', '1');
  db.close();
  const damaged = fs.readFileSync(ours);
  damaged[0] ^= 0xff;
  const files = {
    text: Buffer.from('hello, this is my diary\n'.repeat(50)),
    random: crypto.randomBytes(64 * 1024),
    'damaged magic number': damaged,
  };
  for (const [name, bytes] of Object.entries(files)) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    const past = new Date(Date.now() - 3600 * 1000);
    fs.utimesSync(file, past, past);
    const before = fs.statSync(file).mtimeMs;
    throwsCode(assert, () => new KeyValueDB(file), 'GenericFailure');
    assert.ok(fs.readFileSync(file).equals(bytes), name);
    assert.equal(fs.statSync(file).mtimeMs, before, name);
  }
});

test('a damaged page is reported by every read that meets it, never read as absent', (t) => {
  const file = newFile(t);
  const db = new KeyValueDB(file);
  for (let i = 0; i < 300; i++) db.set(`key:${String(i).padStart(3, '0')}`, `value-${i}`.padEnd(60, '.'));
  db.close();
  // One byte of the leaf that holds key:150's value: the page no longer matches the
  // checksum its parent records for it.
  const bytes = fs.readFileSync(file);
  const at = bytes.indexOf('value-150');
  assert.ok(at > 0);
  bytes[at + 2] ^= 0x20;
  fs.writeFileSync(file, bytes);

  const damaged = open(t, file);
  assert.equal(damaged.get('key:000'), 'value-0'.padEnd(60, '.'), 'a key on another leaf still reads');
  for (const read of [() => damaged.get('key:150'), () => damaged.findKeys('*'), () => damaged.findKeys('key:15*')]) {
    assert.throws(read, (e) => e.code === 'GenericFailure' && /Corrupted\(.*Checksum does not match/.test(e.message));
  }
  // A write that needs the damaged page fails and commits nothing; the damage stays seen.
  assert.throws(() => damaged.set('key:150', 'new'), (e) => e.code === 'GenericFailure' && /Corrupted/.test(e.message));
  assert.throws(() => damaged.get('key:150'), /Checksum does not match/);
});

test('a store left open is closed when its worker ends or its process exits', async (t) => {
  const dir = tempDir(t, 'tarnwell-kvdb-');
  const inWorker = path.join(dir, 'worker.nesk');
  const code = `
    const { workerData } = require('node:worker_threads');
    const { KeyValueDB } = require(workerData.root);
    const db = new KeyValueDB(workerData.file);
    db.set('from', 'worker');
    globalThis.keep = db;
  `;
  await new Promise((resolve, reject) => {
    const w = new Worker(code, { eval: true, workerData: { root, file: inWorker } });
    w.once('exit', resolve);
    w.once('error', reject);
  });
  assert.equal(needsRepair(inWorker), false);
  assert.equal(open(t, inWorker).get('from'), 'worker');

  const inProcess = path.join(dir, 'process.nesk');
  const child = spawnSync(process.execPath, ['-e', `
    const { KeyValueDB } = require(${JSON.stringify(root)});
    globalThis.keep = new KeyValueDB(${JSON.stringify(inProcess)});
    globalThis.keep.set('from', 'process');
  `], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(needsRepair(inProcess), false);
  assert.equal(open(t, inProcess).get('from'), 'process');
});

test('a writer killed at any moment loses no acknowledged write', async (t) => {
  const file = newFile(t);
  const keys = 40;
  // The child sets key i % keys to i, counting on from `start`, and prints each i once set returned.
  // It writes to the pipe directly: process.stdout queues what a full pipe does not take, and
  // a kill would drop those lines, acknowledged writes that the test would never hear of.
  const writer = `
    const fs = require('fs');
    const { KeyValueDB } = require(${JSON.stringify(root)});
    const db = new KeyValueDB(process.argv[1]);
    for (let i = Number(process.argv[2]); ; i++) {
      db.set('key:' + (i % ${keys}), String(i));
      fs.writeSync(1, i + '\\n');
    }
  `;
  const acknowledged = new Map();  // key number -> the last value whose set returned
  const inFlight = [];              // values whose set was running when a writer died
  let next = 0;
  for (let round = 0; round < 5; round++) {
    let last = next - 1;
    await new Promise((resolve, reject) => {
      const child = spawn(process.execPath, ['-e', writer, file, String(next)], { stdio: ['ignore', 'pipe', 'inherit'] });
      let buffered = '';
      let timer = null;
      child.stdout.on('data', (chunk) => {
        buffered += chunk;
        const lines = buffered.split('\n');
        buffered = lines.pop();
        for (const line of lines) last = Number(line);
        // killed at a random moment once it writes (a slow start must not end the round early)
        timer ??= setTimeout(() => child.kill('SIGKILL'), Math.random() * 300);
      });
      // 'close', not 'exit': lines still in the pipe when the child died were acknowledged too.
      child.once('close', (code, signal) => (signal === 'SIGKILL' ? resolve() : reject(new Error(`exit ${code}`))));
    });
    for (let i = next; i <= last; i++) acknowledged.set(i % keys, i);
    inFlight.push(last + 1);
    next = last + 2;
    const db = new KeyValueDB(file);
    for (const [k, i] of acknowledged) {
      const got = db.get(`key:${k}`);
      const j = Number(got);
      const allowed = got === String(i) || (got !== null && j > i && j % keys === k && inFlight.includes(j));
      assert.ok(allowed, `key:${k} holds ${got}; its last acknowledged value is ${i}`);
    }
    db.close();
  }
  assert.ok(acknowledged.size > 0, 'the writer acknowledged something');
});
