'use strict';
// tarnwell/nesk: Database, its tables and its transactions over the engine's files.
const nodeTest = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const nesk = require('../../nesk.js');
const tarnwell = require('../..');
const { tempDir, throwsCode } = require('./helpers');

const { Database } = nesk;
const root = path.resolve(__dirname, '../..');
// Every test here needs the class; a build without it skips them.
const test = (name, fn) => nodeTest(name, { skip: typeof Database !== 'function' && 'this build has no Database' }, fn);
const bytewise = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
// Bit 1 of the header's flags byte: set on disk while a writer has the file open.
const needsRepair = (file) => (fs.readFileSync(file)[9] & 2) !== 0;

function newFile(t) {
  return path.join(tempDir(t, 'tarnwell-nesk-'), 'data.nesk');
}

function open(t, file = newFile(t)) {
  const db = new Database(file);
  t.after(() => db.close());
  return db;
}

test('the entry exports Database alone, and the main export stays the four classes', async () => {
  assert.deepEqual(Object.keys(nesk), ['Database']);
  assert.deepEqual(Object.keys(tarnwell), ['SQLite', 'MemoryDB', 'Dirty', 'KeyValueDB']);
  assert.deepEqual(Object.getOwnPropertyNames(Database.prototype), [
    'constructor', 'close', 'count', 'get', 'getRange', 'remove', 'set', 'table', 'tables', 'transaction',
  ]);
  assert.equal(require('tarnwell/nesk').Database, Database);
  const esm = await import('tarnwell/nesk');
  assert.equal(esm.Database, Database);
  assert.equal(esm.default.Database, Database);
});

test('get, set, remove and count on the table "store"', (t) => {
  const file = newFile(t);
  let db = open(t, file);
  assert.equal(db.get('a'), null);
  assert.equal(db.count(), 0);
  const pairs = [['', 'empty key'], ['k', ''], ['nul\u0000inside', 'v\u0000v'], ['é日本😀', 'e\u0301'],
    ['long', 'x'.repeat(200000)]];
  for (const [k, v] of pairs) assert.equal(db.set(k, v), undefined);
  db.set('k', 'replaced');
  assert.equal(db.count(), pairs.length);
  assert.equal(db.remove('never set'), false);
  assert.equal(db.remove('long'), true);
  assert.equal(db.remove('long'), false);
  assert.equal(db.count(), pairs.length - 1);
  db.close();
  db = open(t, file);
  for (const [k, v] of pairs.slice(0, -1)) assert.equal(db.get(k), k === 'k' ? 'replaced' : v, JSON.stringify(k));
  assert.equal(db.get('long'), null);
  throwsCode(assert, () => db.get(42), 'StringExpected', '42 cannot be read as a string');
  throwsCode(assert, () => db.set('a'), 'StringExpected', /^Undefined cannot be read as a string$/);
  throwsCode(assert, () => db.table(null), 'StringExpected', /^Null/);
});

test('a file of KeyValueDB opens as a Database and the other way round, one holder at a time', async (t) => {
  const file = newFile(t);
  const kv = new tarnwell.KeyValueDB(file);
  kv.set('from', 'KeyValueDB');
  throwsCode(assert, () => new Database(file), 'GenericFailure', 'DatabaseAlreadyOpen');
  kv.close();
  const db = new Database(file);
  assert.equal(db.get('from'), 'KeyValueDB');
  db.set('from', 'Database');
  db.table('other').set('x', 'y');
  throwsCode(assert, () => new tarnwell.KeyValueDB(file), 'GenericFailure', 'DatabaseAlreadyOpen');
  // nor in a worker of this process
  const message = await new Promise((resolve, reject) => {
    const w = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const { Database } = require(workerData.root + '/nesk.js');
      try { new Database(workerData.file); parentPort.postMessage('opened'); }
      catch (e) { parentPort.postMessage(e.message); }
    `, { eval: true, workerData: { root, file } });
    w.once('message', resolve);
    w.once('error', reject);
  });
  assert.equal(message, 'DatabaseAlreadyOpen');
  db.close();
  assert.equal(needsRepair(file), false);
  const again = new tarnwell.KeyValueDB(file);
  assert.equal(again.get('from'), 'Database');
  assert.deepEqual(again.findKeys('*'), ['from']);
  again.close();
});

test('getRange gives the pairs from start up to end in byte order, either way, up to a limit', (t) => {
  const db = open(t);
  assert.deepEqual(db.getRange(), []);
  const keys = ['b', '\u{1F600}', 'a', '\uFFFF', 'B', '', 'é', 'ab', 'a\u0000', 'ba', 'c'];
  db.transaction((txn) => { for (const k of keys) txn.set(k, `v:${k}`); });
  const sorted = [...keys].sort(bytewise);
  // U+FFFF sorts before U+1F600 in UTF-8, after it in UTF-16.
  assert.deepEqual(sorted.slice(-2), ['\uFFFF', '\u{1F600}']);
  const cases = [
    {}, { start: 'a' }, { end: 'b' }, { start: 'a', end: 'b' }, { start: 'ab', end: 'ab' }, { start: 'b', end: 'a' },
    { start: '', end: 'é' }, { start: 'a\u0000' }, { start: 'zz' }, { end: '' }, { limit: 0 }, { limit: 3 },
    { start: 'a', limit: 2 }, { start: null, end: undefined, limit: null, reverse: null }, { limit: 1e30 },
  ];
  for (const base of cases) {
    for (const reverse of [false, true]) {
      const options = { ...base, reverse: base.reverse === null ? null : reverse };
      const inRange = sorted.filter((k) => (base.start == null || bytewise(k, base.start) >= 0) &&
        (base.end == null || bytewise(k, base.end) < 0));
      if (options.reverse) inRange.reverse();
      const want = inRange.slice(0, base.limit == null ? undefined : base.limit).map((k) => ({ key: k, value: `v:${k}` }));
      assert.deepEqual(db.getRange(options), want, JSON.stringify(options));
    }
  }
  assert.deepEqual(db.getRange(null), db.getRange({}));
  // Pairs are plain objects with own data properties, even when Object.prototype has setters.
  Object.defineProperty(Object.prototype, 'key', { set() { throw new Error('setter ran'); }, configurable: true });
  try {
    const [first] = db.getRange({ limit: 1 });
    assert.deepEqual(Object.getOwnPropertyDescriptor(first, 'key'), { value: '', writable: true, enumerable: true, configurable: true });
  } finally {
    delete Object.prototype.key;
  }
});

test('getRange refuses bad options with InvalidArg, and a throwing getter with its own exception', (t) => {
  const db = open(t);
  const bad = [
    [5, /^Invalid getRange options: expected an object$/],
    ['a', /expected an object/],
    [() => {}, /expected an object/],
    [{ start: 5 }, /^Invalid getRange option `start`: expected a string$/],
    [{ end: {} }, /^Invalid getRange option `end`: expected a string$/],
    [{ limit: -1 }, /^Invalid getRange option `limit`: expected a non-negative integer$/],
    [{ limit: 1.5 }, /`limit`/], [{ limit: NaN }, /`limit`/], [{ limit: Infinity }, /`limit`/],
    [{ limit: '3' }, /`limit`/], [{ limit: 3n }, /`limit`/],
    [{ reverse: 1 }, /^Invalid getRange option `reverse`: expected a boolean$/], [{ reverse: 'yes' }, /`reverse`/],
  ];
  for (const [options, message] of bad) throwsCode(assert, () => db.getRange(options), 'InvalidArg', message);
  const boom = new Error('getter');
  assert.throws(() => db.getRange({ get start() { throw boom; } }), (e) => e === boom);
});

test('a transaction commits once when its function returns, and reads see its writes', (t) => {
  const file = newFile(t);
  const db = open(t, file);
  db.set('old', '1');
  const result = db.transaction((txn) => {
    assert.equal(txn.set('a', '1'), undefined);
    txn.set('b', '2');
    assert.equal(txn.remove('old'), true);
    assert.equal(txn.get('a'), '1');
    assert.equal(txn.count(), 2);
    assert.deepEqual(txn.getRange({ reverse: true }), [{ key: 'b', value: '2' }, { key: 'a', value: '1' }]);
    // reads outside txn see the transaction too, as on one connection
    assert.equal(db.get('a'), '1');
    assert.equal(db.get('old'), null);
    const users = txn.table('users');
    users.set('u1', 'ada');
    assert.equal(db.table('users').get('u1'), 'ada');
    assert.deepEqual(db.tables(), ['store', 'users']);
    return { done: true };
  });
  assert.deepEqual(result, { done: true });
  // A read during the transaction of a table it has not written reads the last commit; after
  // the commit every read sees the new one.
  db.transaction((txn) => {
    assert.equal(db.table('users').get('u1'), 'ada');
    txn.set('a', 'changed');
    txn.table('users').set('u1', 'grace');
  });
  assert.equal(db.get('a'), 'changed');
  assert.equal(db.table('users').get('u1'), 'grace');
  db.transaction((txn) => {
    assert.equal(db.get('b'), '2');
    txn.table('users').set('u1', 'ada');
  });
  assert.equal(db.table('users').get('u1'), 'ada');
  db.transaction((txn) => txn.set('a', '1'));
  db.close();
  const again = open(t, file);
  assert.deepEqual(again.getRange(), [{ key: 'a', value: '1' }, { key: 'b', value: '2' }]);
  assert.equal(again.table('users').get('u1'), 'ada');
});

test('a function that throws writes nothing, and its own exception goes on', (t) => {
  const db = open(t);
  db.set('kept', 'yes');
  const boom = new Error('boom');
  assert.throws(() => db.transaction((txn) => {
    txn.set('a', '1');
    txn.remove('kept');
    txn.table('created').set('x', 'y');
    throw boom;
  }), (e) => e === boom);
  assert.throws(() => db.transaction(() => { throw 'a string'; }), (e) => e === 'a string');
  assert.equal(db.get('a'), null);
  assert.equal(db.get('kept'), 'yes');
  assert.deepEqual(db.tables(), ['store']);
  // and the database goes on
  db.transaction((txn) => txn.set('after', '1'));
  assert.equal(db.get('after'), '1');
});

test('misuse of a transaction throws clear errors and leaves the database working', (t) => {
  const db = open(t);
  const users = db.table('users');
  const cases = [
    ['a nested transaction', (txn) => db.transaction(() => txn.set('x', '1')),
      /^A transaction is already running: transactions do not nest$/],
    ['a write on the database', () => db.set('x', '1'), /^Cannot write outside the running transaction: write through its txn$/],
    ['a remove on the database', () => db.remove('x'), /outside the running transaction/],
    ['a write on a table of the database', () => users.set('x', '1'), /outside the running transaction/],
    ['a close', () => db.close(), /^Cannot close the database while a transaction is running$/],
  ];
  for (const [what, misuse, message] of cases) {
    let caught;
    const returned = db.transaction((txn) => {
      txn.set('in', what);
      try { misuse(txn); } catch (e) { caught = e; }
      return 'went on';
    });
    assert.equal(returned, 'went on', what);
    assert.ok(caught, `${what} threw`);
    assert.equal(caught.code, 'GenericFailure', what);
    assert.match(caught.message, message, what);
    assert.equal(db.get('in'), what);
    assert.equal(db.get('x'), null, what);
  }
  throwsCode(assert, () => db.transaction(42), 'FunctionExpected', '42 is not a function');
  throwsCode(assert, () => db.transaction(), 'FunctionExpected', 'Undefined is not a function');
});

test('a transaction or its table used after it ended throws, also while a later one runs', (t) => {
  const db = open(t);
  let kept, keptTable;
  db.transaction((txn) => { kept = txn; keptTable = txn.table('t'); keptTable.set('a', '1'); });
  const ended = [() => kept.get('a'), () => kept.set('a', '2'), () => kept.remove('a'), () => kept.count(),
    () => kept.getRange(), () => kept.table('t'), () => keptTable.get('a'), () => keptTable.set('a', '2')];
  for (const use of ended) throwsCode(assert, use, 'GenericFailure', 'Transaction has ended');
  db.transaction(() => {
    for (const use of ended) throwsCode(assert, use, 'GenericFailure', 'Transaction has ended');
  });
  assert.equal(db.table('t').get('a'), '1');
  let thrown;
  try { db.transaction((txn) => { kept = txn; throw new Error('x'); }); } catch (e) { thrown = e; }
  assert.ok(thrown);
  throwsCode(assert, () => kept.set('a', '1'), 'GenericFailure', 'Transaction has ended');
});

test('a function that returns a promise or any thenable is refused and its transaction aborted', async (t) => {
  const db = open(t);
  const message = 'Transaction function returned a promise: a transaction cannot span an await, so it was aborted';
  let late;
  const refused = [
    async (txn) => { txn.set('a', '1'); late = txn; },
    (txn) => { txn.set('a', '1'); return Promise.resolve(); },
    (txn) => { txn.set('a', '1'); return { then() {} }; },
    (txn) => { txn.set('a', '1'); const f = () => {}; f.then = () => {}; return f; },
  ];
  for (const fn of refused) throwsCode(assert, () => db.transaction(fn), 'GenericFailure', message);
  assert.equal(db.get('a'), null);
  assert.equal(db.count(), 0);
  // what an async function does after its first await finds its transaction ended
  let afterAwait;
  assert.throws(() => db.transaction(async (txn) => {
    await null;
    try { txn.set('b', '1'); } catch (e) { afterAwait = e; }
  }), { message });
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(afterAwait && afterAwait.message, 'Transaction has ended');
  throwsCode(assert, () => late.set('c', '1'), 'GenericFailure', 'Transaction has ended');
  // a value with a `then` that is not a function is a plain result
  assert.deepEqual(db.transaction((txn) => { txn.set('d', '1'); return { then: 5 }; }), { then: 5 });
  const boom = new Error('then getter');
  assert.throws(() => db.transaction((txn) => { txn.set('e', '1'); return { get then() { throw boom; } }; }), (e) => e === boom);
  assert.deepEqual(db.getRange().map((p) => p.key), ['d']);
});

test('tables are made by their first write, read as empty before, and listed by name', (t) => {
  const file = newFile(t);
  const db = open(t, file);
  const users = db.table('users');
  assert.equal(users.get('a'), null);
  assert.equal(users.count(), 0);
  assert.deepEqual(users.getRange(), []);
  db.transaction((txn) => { assert.equal(txn.table('empty').get('a'), null); });
  assert.deepEqual(db.tables(), []);
  users.set('b', '2');
  users.set('a', '1');
  db.table('').set('k', 'v');
  db.table('é').set('k', 'v');
  assert.equal(db.table('users').count(), 2);
  assert.deepEqual(users.getRange({ reverse: true, limit: 1 }), [{ key: 'b', value: '2' }]);
  assert.equal(db.get('a'), null, 'the tables are apart');
  assert.equal(users.remove('a'), true);
  assert.deepEqual(db.tables(), ['', 'users', 'é']);
  db.close();
  for (const call of [() => users.get('a'), () => users.set('a', '1'), () => db.table('x'), () => db.tables(),
    () => db.getRange(), () => db.count(), () => db.transaction(() => {})]) {
    throwsCode(assert, call, 'GenericFailure', 'Db not initialized');
  }
  assert.equal(db.close(), undefined);
  const again = open(t, file);
  assert.deepEqual(again.table('users').getRange(), [{ key: 'b', value: '2' }]);
});

test('methods refuse a foreign this, and tables and transactions cannot be constructed', (t) => {
  const db = open(t);
  const Table = Object.getPrototypeOf(db.table('x')).constructor;
  let Transaction;
  db.transaction((txn) => { Transaction = Object.getPrototypeOf(txn).constructor; });
  for (const [Class, name] of [[Database, 'Database'], [Table, 'Table'], [Transaction, 'Transaction']]) {
    throwsCode(assert, () => Class.prototype.count.call({}), 'InvalidArg',
      `Failed to unwrap exclusive reference of \`${name}\` type from napi value`);
    throwsCode(assert, () => Class.prototype.count.call(new tarnwell.MemoryDB()), 'InvalidArg', new RegExp(name));
  }
  throwsCode(assert, () => new Table(), 'InvalidArg', 'Table cannot be constructed: tables come from Database#table and Transaction#table');
  throwsCode(assert, () => new Transaction(), 'InvalidArg', /^Transaction cannot be constructed/);
  throwsCode(assert, () => Database('x'), 'InvalidArg', "Class constructor Database cannot be invoked without 'new'");
  throwsCode(assert, () => new Database(''), 'GenericFailure', /^Storage\(Io\(Os \{ code: 2, kind: NotFound/);
});

test('a process killed inside a transaction leaves the file with the last commit, repaired on open', (t) => {
  const file = newFile(t);
  const child = spawnSync(process.execPath, ['-e', `
    const { Database } = require(${JSON.stringify(root + '/nesk.js')});
    const db = new Database(process.argv[1]);
    db.transaction((txn) => { for (let i = 0; i < 2000; i++) txn.set('k' + i, 'first'); });
    db.transaction((txn) => {
      for (let i = 0; i < 2000; i++) txn.set('k' + i, 'second');
      txn.table('new').set('a', 'b');
      process.kill(process.pid, 'SIGKILL');
    });
  `, file], { encoding: 'utf8' });
  assert.equal(child.signal, 'SIGKILL', child.stderr);
  assert.equal(needsRepair(file), true);
  const db = open(t, file);
  assert.equal(db.count(), 2000);
  assert.ok(db.getRange().every((p) => p.value === 'first'));
  assert.deepEqual(db.tables(), ['store']);
});

test('a database left open is closed when its process or worker ends, also inside a transaction', async (t) => {
  const dir = tempDir(t, 'tarnwell-nesk-');
  const run = (file, body) => spawnSync(process.execPath, ['-e', `
    const { Database } = require(${JSON.stringify(root + '/nesk.js')});
    const db = new Database(${JSON.stringify(file)});
    ${body}
  `], { encoding: 'utf8' });
  // A table keeps its database open; both are closed at the exit.
  const left = path.join(dir, 'left.nesk');
  let child = run(left, "db.set('a', '1'); globalThis.keep = db.table('t'); globalThis.keep.set('b', '2');");
  assert.equal(child.status, 0, child.stderr);
  assert.equal(needsRepair(left), false);
  // process.exit() inside the function commits nothing; the next open repairs.
  const exited = path.join(dir, 'exited.nesk');
  child = run(exited, "db.set('a', '1'); db.transaction((txn) => { txn.set('a', '2'); process.exit(3); });");
  assert.equal(child.status, 3, child.stderr);
  // A worker stopped inside the function: the transaction is aborted and the file closed.
  const stopped = path.join(dir, 'stopped.nesk');
  await new Promise((resolve, reject) => {
    const w = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const { Database } = require(workerData.root + '/nesk.js');
      const db = new Database(workerData.file);
      db.set('a', '1');
      db.transaction((txn) => {
        parentPort.postMessage('inside');
        for (let i = 0; ; i++) txn.set('k' + (i % 1000), String(i));
      });
    `, { eval: true, workerData: { root, file: stopped } });
    w.once('message', () => w.terminate());
    w.once('exit', resolve);
    w.once('error', reject);
  });
  assert.equal(needsRepair(stopped), false);
  for (const [file, a] of [[left, '1'], [exited, '1'], [stopped, '1']]) {
    const db = new Database(file);
    assert.equal(db.get('a'), a, file);
    assert.equal(db.count(), 1, file);
    db.close();
  }
});
