'use strict';
// The class surface shared by every store: argument reading, unwrapping, errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const fs = require('node:fs');
const os = require('node:os');
const tarnwell = require('../..');
const { throwsCode } = require('./helpers');

const { SQLite, MemoryDB, KeyValueDB } = tarnwell;

// KeyValueDB files of these tests; an instance left open is closed when the process exits.
const kvdbDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-surface-'));
process.on('exit', () => fs.rmSync(kvdbDir, { recursive: true, force: true }));
let kvdbFiles = 0;

function makeStores() {
  return {
    SQLite: new SQLite(':memory:'),
    MemoryDB: new MemoryDB(),
    KeyValueDB: new KeyValueDB(path.join(kvdbDir, `${kvdbFiles++}.nesk`)),
  };
}

// Each method with arguments: which positions take a required string and which an optional one.
const stringArgs = {
  get: ['key'],
  set: ['key', 'value'],
  remove: ['key'],
  findKeys: ['key', 'notKey?'],
};

test('classes are exported with their methods in definition order', () => {
  assert.deepEqual(Object.getOwnPropertyNames(SQLite.prototype), [
    'constructor', 'close', 'doBulk', 'findKeys', 'get', 'remove', 'set',
  ]);
  assert.deepEqual(Object.getOwnPropertyNames(MemoryDB.prototype), [
    'constructor', 'close', 'findKeys', 'get', 'remove', 'set',
  ]);
  assert.deepEqual(Object.getOwnPropertyNames(KeyValueDB.prototype), [
    'constructor', 'close', 'destroy', 'findKeys', 'get', 'remove', 'set',
  ]);
  const d = Object.getOwnPropertyDescriptor(SQLite.prototype, 'get');
  assert.equal(d.writable && d.enumerable && d.configurable, true);
});

test('non-string arguments are refused, never coerced', () => {
  const bad = [
    [undefined, /Undefined/],
    [null, /Null/],
    [42, /42/],
    [true, /true/],
    [{ a: 1 }, /Object \{"a":1\}/],
    [[1, 2], /Object \[1,2\]/],
    [Symbol('s'), /Symbol/],
    [function named() {}, /^function named\(\.\.\) cannot be read as a string$/],
    [10n, /Unknown/],
  ];
  for (const store of Object.values(makeStores())) {
    for (const [method, params] of Object.entries(stringArgs)) {
      params.forEach((param, position) => {
        if (param.endsWith('?')) return;
        for (const [value, shown] of bad) {
          const args = params.map(() => 'x');
          args[position] = value;
          throwsCode(assert, () => store[method](...args), 'StringExpected', shown);
        }
      });
    }
    // an optional argument: undefined and null mean absent, anything else must be a string
    assert.deepEqual(store.findKeys('zz*', undefined), []);
    assert.deepEqual(store.findKeys('zz*', null), []);
    throwsCode(assert, () => store.findKeys('*', 5), 'StringExpected', /5/);
    store.close();
  }
});

test('missing arguments read as undefined and surplus ones are ignored', () => {
  for (const store of Object.values(makeStores())) {
    throwsCode(assert, () => store.get(), 'StringExpected', /Undefined/);
    throwsCode(assert, () => store.set('k'), 'StringExpected', /Undefined/);
    store.set('k', 'v', 'surplus', 1);
    assert.equal(store.get('k', 'surplus'), 'v');
    assert.deepEqual(store.findKeys('k', undefined, 'extra'), ['k']);
  }
});

test('the first failing argument is reported and later ones are not read', () => {
  const store = new MemoryDB();
  const later = { toJSON() { throw new Error('must not be read'); } };
  throwsCode(assert, () => store.set(1, later), 'StringExpected', /^1 /);
});

test('a method called on a foreign this names its own class', () => {
  const stores = makeStores();
  // each class has a last instance now, which nothing else may pass for
  stores.SQLite.set('k', 'v');
  stores.MemoryDB.set('k', 'v');
  stores.KeyValueDB.set('k', 'v');
  const cases = [
    [SQLite, 'get', {}],
    [SQLite, 'get', stores.MemoryDB],
    [MemoryDB, 'get', stores.SQLite],
    [MemoryDB, 'close', Object.create(MemoryDB.prototype)],
    [MemoryDB, 'get', Object.create(stores.MemoryDB)],
    [MemoryDB, 'get', new Proxy(stores.MemoryDB, {})],
    [KeyValueDB, 'get', stores.MemoryDB],
    [MemoryDB, 'get', stores.KeyValueDB],
    [KeyValueDB, 'destroy', {}],
  ];
  for (const [klass, method, self] of cases) {
    throwsCode(assert, () => klass.prototype[method].call(self, 'k'), 'InvalidArg',
      `Failed to unwrap exclusive reference of \`${klass.name}\` type from napi value`);
  }
  // the foreign stores were not touched
  assert.equal(stores.SQLite.get('k'), 'v');
  assert.equal(stores.MemoryDB.get('k'), 'v');
  assert.equal(stores.KeyValueDB.get('k'), 'v');
});

test('calls may alternate between instances, and an instance called last can be collected', async () => {
  const a = new MemoryDB();
  const b = new MemoryDB();
  a.set('k', 'a');
  b.set('k', 'b');
  for (let i = 0; i < 3; i++) {
    assert.equal(a.get('k'), 'a');
    assert.equal(b.get('k'), 'b');
    assert.equal(MemoryDB.prototype.get.call(i % 2 ? a : b, 'k'), i % 2 ? 'a' : 'b');
  }
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  let collected = 0;
  const registry = new FinalizationRegistry(() => { collected++; });
  (() => {
    for (const Store of [MemoryDB, SQLite]) {
      const last = Store === SQLite ? new SQLite(':memory:') : new MemoryDB();
      last.set('k', 'gone');
      assert.equal(last.get('k'), 'gone');
      registry.register(last, null);
    }
  })();
  for (let round = 0; round < 50 && collected < 2; round++) {
    gc();
    await new Promise(setImmediate);
  }
  assert.equal(collected, 2, 'the instances called last were collected');
  // and their stores are not reached through the classes' memory of them
  for (const Store of [MemoryDB, SQLite]) {
    const next = Store === SQLite ? new SQLite(':memory:') : new MemoryDB();
    assert.equal(next.get('k'), null);
  }
  assert.equal(a.get('k'), 'a');
});

test('constructors must be called with new', () => {
  throwsCode(assert, () => SQLite(':memory:'), 'InvalidArg', /new/);
  throwsCode(assert, () => new SQLite(), 'StringExpected', /Undefined/);
  throwsCode(assert, () => new SQLite(''), 'GenericFailure', 'filename is empty');
  throwsCode(assert, () => KeyValueDB(path.join(kvdbDir, 'never.nesk')), 'InvalidArg', /new/);
  throwsCode(assert, () => new KeyValueDB(), 'StringExpected', /Undefined/);
  assert.equal(fs.existsSync(path.join(kvdbDir, 'never.nesk')), false);
});

test('keys and values keep NUL and any other Unicode text', () => {
  const texts = ['', 'a\u0000b', '\u0000', 'é日本\u{1F600}', 'line\nfeed', '\uFFFF'];
  for (const store of Object.values(makeStores())) {
    for (const t of texts) {
      store.set(t, t + '|');
      assert.equal(store.get(t), t + '|');
    }
  }
});

test('texts around the inline argument buffer are read whole', () => {
  // Characters of 1 to 4 bytes, so that a copy can stop short of a character at the boundary.
  const texts = [];
  for (const ch of ['a', 'é', '日', '\u{1F600}']) {
    for (let bytes = 240; bytes <= 270; bytes++) {
      const n = Math.ceil(bytes / Buffer.byteLength(ch));
      texts.push('k'.repeat(bytes % 3) + ch.repeat(n));
    }
  }
  texts.push('x'.repeat(100000));
  for (const store of Object.values(makeStores())) {
    for (const t of texts) store.set(t, t);
    for (const t of texts) assert.equal(store.get(t), t);
    assert.equal(store.findKeys('k*').length, store.findKeys('k*', 'x*').length);
  }
});

test('a lone surrogate is read as U+FFFD', () => {
  const store = new MemoryDB();
  store.set('\uD800', 'x');
  assert.equal(store.get('\uFFFD'), 'x');
});

test('a refused pattern message with NUL is thrown whole', () => {
  const store = new MemoryDB();
  const e = throwsCode(assert, () => store.findKeys('\u0000('), 'GenericFailure', /^Syntax\(\n/);
  assert.ok(e.message.includes('\u0000'));
  assert.ok(e.message.endsWith('\n)'));
});

test('the module works in several worker threads at once', async () => {
  const root = path.resolve(__dirname, '../..');
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { MemoryDB, SQLite } = require(workerData.root);
    const m = new MemoryDB();
    const s = new SQLite(':memory:');
    for (let i = 0; i < 1000; i++) { m.set('k' + i, String(i)); s.set('k' + i, String(i)); }
    let err;
    try { SQLite.prototype.get.call(m, 'k1'); } catch (e) { err = e.code; }
    parentPort.postMessage([m.get('k999'), s.get('k500'), m.findKeys('k99*').length, err]);
  `;
  const run = () => new Promise((resolve, reject) => {
    const w = new Worker(code, { eval: true, workerData: { root } });
    w.once('message', resolve);
    w.once('error', reject);
  });
  const results = await Promise.all([run(), run(), run(), run()]);
  for (const r of results) assert.deepEqual(r, ['999', '500', 11, 'InvalidArg']);
  // the main thread's copy still works after the workers are gone
  const m = new MemoryDB();
  m.set('a', 'b');
  assert.equal(m.get('a'), 'b');
});

test('ES module import gives the same classes', async () => {
  const mod = await import(path.resolve(__dirname, '../../index.mjs'));
  assert.equal(mod.SQLite, SQLite);
  assert.equal(mod.MemoryDB, MemoryDB);
  assert.equal(mod.KeyValueDB, KeyValueDB);
});

test('a string longer in UTF-8 than the host converts comes back through UTF-16', (t) => {
  // The smallest such value: each é takes two bytes in UTF-8 and one unit in JavaScript.
  const { constants } = require('node:buffer');
  const fs = require('node:fs');
  const os = require('node:os');
  const { execFileSync } = require('node:child_process');
  const count = Math.floor(constants.MAX_STRING_LENGTH / 2) + 1;
  const needed = 4 * 2 ** 30;
  if (os.freemem() < needed) {
    t.skip(`needs ${needed / 2 ** 30} GiB of free memory, the machine has ${(os.freemem() / 2 ** 30).toFixed(1)}`);
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-long-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  if (fs.statfsSync(dir).bavail * fs.statfsSync(dir).bsize < 2 * count + (64 << 20)) {
    t.skip('needs room for a log of 512 MiB in the temporary directory');
    return;
  }
  // Each store in a child process of its own, so that only one holds the value at a time. Every
  // store's strings come back through the same conversion: one store in memory and one on
  // disk show it.
  const code = `
    const tarnwell = require(${JSON.stringify(path.resolve(__dirname, '../..'))});
    const [name, arg] = process.argv.slice(1);
    const db = new tarnwell[name](arg);
    const long = 'é'.repeat(${count});
    db.set('k', long);
    if (db.get('k') !== long) process.exit(3);
    if (name === 'MemoryDB') {
      db.remove('k');
      db.set(long, 'v');
      const keys = db.findKeys('*');
      if (keys.length !== 1 || keys[0] !== long) process.exit(4);
    }
    db.close();
  `;
  for (const [name, arg] of [['MemoryDB', ''], ['Dirty', path.join(dir, 'log')]]) {
    execFileSync(process.execPath, ['-e', code, name, arg], { stdio: 'inherit' });
  }
});
