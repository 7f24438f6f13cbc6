'use strict';
// The `SQLite` class: LIKE patterns, private and shared databases, doBulk and its rollback,
// non-text values, locks and the busy timeout, and close.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const path = require('node:path');
const fs = require('node:fs');
const { SQLite } = require('../..');
const { tempDir, throwsCode } = require('./helpers');

function sqlite3(file, sql) {
  execFileSync('sqlite3', [file, sql]);
}

test('get, set and remove', () => {
  const db = new SQLite(':memory:');
  assert.equal(db.get('a'), null);
  assert.equal(db.set('a', '1'), 1);
  assert.equal(db.set('a', '2'), 1);
  assert.equal(db.get('a'), '2');
  assert.equal(db.remove('a'), undefined);
  assert.equal(db.remove('never'), undefined);
  assert.equal(db.get('a'), null);
  assert.equal(db.get(''), null);
  db.set('', 'empty key');
  db.set('', '');
  assert.equal(db.get(''), '');
  assert.deepEqual(db.findKeys('*'), ['']);
  db.remove('');
  assert.equal(db.get(''), null);
  assert.deepEqual(db.findKeys('*'), []);
});

test('findKeys uses LIKE: * and % any run, _ one character, ASCII case ignored', () => {
  const db = new SQLite(':memory:');
  for (const k of ['a', 'ab', 'AB', 'abc', 'b', 'tmp1', 'TMPx', 'line\nfeed', 'é', 'É']) db.set(k, 'v');
  const sorted = (a) => [...a].sort();
  const cases = [
    ['a*', null, ['AB', 'a', 'ab', 'abc']],
    ['a_c', null, ['abc']],
    ['a.c', null, []],
    ['a%', null, ['AB', 'a', 'ab', 'abc']],
    ['*', 'tmp*', sorted(['a', 'ab', 'AB', 'abc', 'b', 'line\nfeed', 'é', 'É'])],
    ['line*', null, ['line\nfeed']],
    ['é', null, ['é']],
    ['*', '*', []],
  ];
  for (const [pattern, not, expected] of cases) {
    assert.deepEqual(sorted(db.findKeys(pattern, not)), sorted(expected), `${pattern} / ${not}`);
  }
});

test(':memory: databases are private; a file is shared and persists', (t) => {
  const a = new SQLite(':memory:');
  const b = new SQLite(':memory:');
  a.set('k', 'v');
  assert.equal(b.get('k'), null);

  const file = path.join(tempDir(t), 'db.sqlite');
  const first = new SQLite(file);
  assert.ok(fs.existsSync(file));
  first.set('k', 'v');
  const second = new SQLite(file);
  assert.equal(second.get('k'), 'v');
  first.close();
  second.close();
  const third = new SQLite(file);
  assert.equal(third.get('k'), 'v');
  third.close();
});

test('a file that cannot be opened names it', (t) => {
  const file = path.join(tempDir(t), 'missing-dir', 'db.sqlite');
  throwsCode(assert, () => new SQLite(file), 'GenericFailure',
    `SQLite error: unable to open database file: ${file}`);
  throwsCode(assert, () => new SQLite('a\u0000b'), 'GenericFailure', /^SQLite error: /);
});

test('doBulk applies sets and deletes in order, in one transaction', () => {
  const db = new SQLite(':memory:');
  db.set('old', 'x');
  db.doBulk([
    { type: 'set', key: 'a', value: '1' },
    { type: 'remove', key: 'a' },
    { type: 'set', key: 'b', value: '2' },
    { type: 'delete', key: 'old' },
  ]);
  assert.equal(db.get('a'), null);
  assert.equal(db.get('b'), '2');
  assert.equal(db.get('old'), null);
  for (const type of ['SET', '', 'delete']) {
    db.set('k', 'v');
    db.doBulk([{ type, key: 'k', value: 'ignored' }]);
    assert.equal(db.get('k'), null, `type ${JSON.stringify(type)} deletes`);
  }
  db.doBulk([]);
});

test('doBulk refuses a malformed batch before writing anything', () => {
  const db = new SQLite(':memory:');
  const ok = { type: 'set', key: 'first', value: '1' };
  const cases = [
    ['not an array', 'InvalidArg', 'Given napi value is not an array'],
    [[ok, { type: 'set', value: '1' }], 'InvalidArg', 'Missing field `key`'],
    [[ok, { key: 'k' }], 'InvalidArg', 'Missing field `type`'],
    [[ok, { type: 'set', key: 'k' }], 'InvalidArg', 'Missing field `value`'],
    [[ok, { type: 'set', key: 'k', value: null }], 'StringExpected', /on BulkObject\.value$/],
    [[ok, { type: 'remove', key: 'k', value: null }], 'StringExpected', /on BulkObject\.value$/],
    [[ok, { type: 1, key: 'k' }], 'StringExpected', /^1 .* on BulkObject\.type$/],
    [[ok, { type: 'set', key: 7, value: '' }], 'StringExpected', /on BulkObject\.key$/],
  ];
  for (const [ops, code, message] of cases) {
    throwsCode(assert, () => db.doBulk(ops), code, message);
    assert.equal(db.get('first'), null);
  }
  // reading a field of null makes the host throw; its exception is what the caller gets
  assert.throws(() => db.doBulk([ok, null]), TypeError);
  assert.equal(db.get('first'), null);
});

test('a throwing getter in a doBulk record surfaces its own exception', () => {
  const db = new SQLite(':memory:');
  const boom = new RangeError('from the getter');
  const record = { type: 'set', get key() { throw boom; }, value: 'v' };
  assert.throws(() => db.doBulk([record]), (e) => e === boom);
  assert.deepEqual(db.findKeys('*'), []);
});

test('a failing record rolls the whole batch back', (t) => {
  const file = path.join(tempDir(t), 'db.sqlite');
  const db = new SQLite(file);
  sqlite3(file, "CREATE TRIGGER refuse BEFORE INSERT ON store WHEN NEW.key = 'bad' " +
    "BEGIN SELECT RAISE(ABORT, 'bad key refused'); END;");
  db.set('keep', 'old');
  throwsCode(assert, () => db.doBulk([
    { type: 'set', key: 'keep', value: 'new' },
    { type: 'set', key: 'a', value: '1' },
    { type: 'set', key: 'bad', value: '1' },
    { type: 'set', key: 'b', value: '1' },
  ]), 'GenericFailure', 'SQLite error: bad key refused');
  assert.equal(db.get('keep'), 'old');
  assert.equal(db.get('a'), null);
  assert.equal(db.get('b'), null);
  // and the connection is usable again: no transaction was left open
  db.doBulk([{ type: 'set', key: 'a', value: '2' }]);
  assert.equal(db.get('a'), '2');
  db.close();
});

test('stored values and keys that are not text fail clearly', (t) => {
  const file = path.join(tempDir(t), 'db.sqlite');
  const db = new SQLite(file);
  // (a number stored in the TEXT column is converted to text by the column's affinity)
  sqlite3(file, "INSERT INTO store VALUES ('null', NULL), ('blob', x'00ff')");
  for (const k of ['null', 'blob']) {
    throwsCode(assert, () => db.get(k), 'GenericFailure', 'SQLite error: stored value is not text');
  }
  sqlite3(file, "INSERT INTO store VALUES ('badval', CAST(x'ff' AS TEXT))");
  throwsCode(assert, () => db.get('badval'), 'GenericFailure',
    'SQLite error: stored value is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0');
  sqlite3(file, "DELETE FROM store; INSERT INTO store VALUES (CAST(x'41ff' AS TEXT), 'v')");
  throwsCode(assert, () => db.findKeys('*'), 'GenericFailure',
    'SQLite error: stored key is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1');
  db.close();
});

test('a statement stopped by an error leaves no lock behind', (t) => {
  const file = path.join(tempDir(t), 'db.sqlite');
  const db = new SQLite(file);
  const other = new SQLite(file);
  for (const k of ['a', 'b', 'c']) db.set(k, 'v');
  sqlite3(file, "INSERT INTO store VALUES ('blob', x'00ff'), (CAST(x'41ff' AS TEXT), 'v')");
  // Each call fails with a row in hand; a statement left standing there would keep its read
  // lock, and the other connection's write would wait out the busy timeout and fail.
  const failing = [() => db.get('blob'), () => db.findKeys('*'), () => db.findKeys('*', 'b')];
  for (const [i, call] of failing.entries()) {
    throwsCode(assert, call, 'GenericFailure', /^SQLite error: stored (value is not text|key is not valid UTF-8)/);
    assert.equal(other.set(`written${i}`, '1'), 1);
  }
  // and the failed statements run again with their new arguments
  assert.equal(db.get('written2'), '1');
  db.remove('blob');
  sqlite3(file, "DELETE FROM store WHERE key = CAST(x'41ff' AS TEXT)");
  assert.deepEqual(db.findKeys('written*', '*1').sort(), ['written0', 'written2']);
  db.close();
  other.close();
});

test('another connection dropping and recreating the table', (t) => {
  const file = path.join(tempDir(t), 'db.sqlite');
  const db = new SQLite(file);
  db.set('a', '1');
  db.findKeys('*');
  db.findKeys('*', 'x');
  db.doBulk([{ type: 'set', key: 'b', value: '2' }, { type: 'remove', key: 'b' }]);
  sqlite3(file, 'DROP TABLE store');
  for (const call of [() => db.get('a'), () => db.set('a', '1'), () => db.findKeys('*'),
    () => db.doBulk([{ type: 'set', key: 'a', value: '1' }])]) {
    throwsCode(assert, call, 'GenericFailure', 'SQLite error: no such table: store');
  }
  sqlite3(file, "CREATE TABLE store (key TEXT PRIMARY KEY, value TEXT); INSERT INTO store VALUES ('c', '3')");
  assert.equal(db.get('a'), null);
  assert.equal(db.get('c'), '3');
  assert.equal(db.set('d', '4'), 1);
  db.doBulk([{ type: 'set', key: 'e', value: '5' }, { type: 'remove', key: 'd' }]);
  assert.deepEqual(db.findKeys('*'), ['c', 'e']);
  assert.deepEqual(db.findKeys('*', 'e'), ['c']);
  db.close();
});

test('close after a failed call closes the connection', (t) => {
  const file = path.join(tempDir(t), 'db.sqlite');
  const db = new SQLite(file);
  db.set('a', '1');
  sqlite3(file, "INSERT INTO store VALUES (CAST(x'41ff' AS TEXT), 'v')");
  throwsCode(assert, () => db.findKeys('*'), 'GenericFailure', /^SQLite error: stored key is not valid UTF-8/);
  throwsCode(assert, () => db.doBulk([{ type: 'set', key: 'x', value: '1' }, { type: 'set', key: 'y', value: null }]),
    'StringExpected');
  sqlite3(file, "CREATE TRIGGER refuse BEFORE INSERT ON store BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  throwsCode(assert, () => db.doBulk([{ type: 'set', key: 'x', value: '1' }]), 'GenericFailure',
    'SQLite error: refused');
  assert.equal(db.close(), undefined);
  throwsCode(assert, () => db.get('a'), 'GenericFailure', 'Db not initialized');
  // nothing of the closed connection holds the file: another takes its write lock at once
  sqlite3(file, "DROP TRIGGER refuse; BEGIN EXCLUSIVE; INSERT INTO store VALUES ('b', '2'); COMMIT");
  const again = new SQLite(file);
  assert.equal(again.get('b'), '2');
  again.close();
});

test('a write lock held by another process reports "database is locked" after the timeout', async (t) => {
  const file = path.join(tempDir(t), 'db.sqlite');
  const db = new SQLite(file);
  const child = spawn('sqlite3', [file], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  child.stdin.write("BEGIN EXCLUSIVE;\nINSERT INTO store VALUES ('held', '1');\n.print locked\n");
  await new Promise((resolve) => child.stdout.on('data', (d) => String(d).includes('locked') && resolve()));
  const started = Date.now();
  throwsCode(assert, () => db.set('k', 'v'), 'GenericFailure', 'SQLite error: database is locked');
  assert.ok(Date.now() - started >= 4000, 'waited for the busy timeout');
  child.stdin.end('ROLLBACK;\n');
  await new Promise((resolve) => child.once('exit', resolve));
  assert.equal(db.set('k', 'v'), 1);
  db.close();
});

test('after close every method but close fails with "Db not initialized"', () => {
  const db = new SQLite(':memory:');
  db.set('a', '1');
  assert.equal(db.close(), undefined);
  const calls = [
    () => db.get('a'), () => db.set('a', '1'), () => db.remove('a'),
    () => db.findKeys('*'), () => db.doBulk([]),
  ];
  for (const call of calls) throwsCode(assert, call, 'GenericFailure', 'Db not initialized');
  // arguments are still read first
  throwsCode(assert, () => db.get(1), 'StringExpected');
  assert.equal(db.close(), undefined);
});
