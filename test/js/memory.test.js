'use strict';
// The `MemoryDB` class: exact strings, separate instances, close, and findKeys.
const test = require('node:test');
const assert = require('node:assert/strict');
const { MemoryDB } = require('../..');
const { throwsCode } = require('./helpers');

const sorted = (a) => [...a].sort();

test('get, set and remove', () => {
  const db = new MemoryDB();
  assert.equal(db.get('a'), null);
  assert.equal(db.get(''), null);
  assert.equal(db.set('a', '1'), undefined);
  assert.equal(db.set('a', '2'), undefined);
  assert.equal(db.get('a'), '2');
  assert.deepEqual(db.findKeys('*'), ['a']);
  assert.equal(db.remove('never'), undefined);
  assert.deepEqual(db.findKeys('*'), ['a']);
  assert.equal(db.remove('a'), undefined);
  assert.equal(db.get('a'), null);
  assert.deepEqual(db.findKeys('*'), []);
});

test('keys and values are exact strings: empty, non-ASCII, line feeds, NUL, no folding', () => {
  const db = new MemoryDB();
  const pairs = [
    ['', ''],
    ['é', 'e\u0301'],
    ['e\u0301', 'é'],
    ['E', 'upper'],
    ['e', 'lower'],
    ['line\nfeed', 'a\nb'],
    ['nul\u0000inside', 'v\u0000v'],
    ['😀', '日本'],
    ['ÿ\u0080', '\u00ff\u007f\u0080'],
    ['long', 'x'.repeat(100000)],
  ];
  for (const [k, v] of pairs) db.set(k, v);
  for (const [k, v] of pairs) assert.equal(db.get(k), v, JSON.stringify(k));
  assert.deepEqual(sorted(db.findKeys('*')), sorted(pairs.map(([k]) => k).filter((k) => !k.includes('\n'))));
  // a replaced value is read back as it now is, ASCII or not
  for (const v of ['plain', 'ü', 'plain again', 'é'.repeat(300), '']) {
    db.set('é', v);
    assert.equal(db.get('é'), v);
  }
  assert.equal(db.get('nul'), null);
  // A lone surrogate reaches the store as U+FFFD, as every string crossing into UTF-8 does.
  db.set('\uD800', 's');
  assert.equal(db.get('\uFFFD'), 's');
});

test('two instances share nothing', () => {
  const a = new MemoryDB();
  const b = new MemoryDB();
  a.set('k', 'a');
  assert.equal(b.get('k'), null);
  b.set('k', 'b');
  assert.equal(a.get('k'), 'a');
});

test('close empties the store, which stays usable', () => {
  const db = new MemoryDB();
  db.set('a', '1');
  db.set('b', '2');
  assert.equal(db.close(), undefined);
  assert.equal(db.get('a'), null);
  assert.deepEqual(db.findKeys('*'), []);
  db.set('a', '3');
  assert.equal(db.get('a'), '3');
  assert.deepEqual(db.findKeys('*'), ['a']);
  db.close();
  db.close();
  assert.equal(db.get('a'), null);
});

test('findKeys selects by pattern and exclusion', () => {
  const db = new MemoryDB();
  const keys = ['', 'a', 'aa', 'a.', 'a..', 'a*', 'axb', 'a.b', 'abc', 'b', 'a\nb', 'pad:1',
    'pad:1:revs:2', 'pad:é', 'pad:x\n', 'xpad:1', 'é', '٣', '日本'];
  for (const k of keys) db.set(k, 'v');
  const cases = [
    ['', null, ['']],
    ['*', null, keys.filter((k) => !k.includes('\n'))],
    ['**', null, keys.filter((k) => !k.includes('\n'))],
    ['*', '*', []],
    ['a*b', null, ['a.b', 'axb']],
    ['a.b', null, ['a.b', 'axb']],
    ['a+', null, ['a', 'aa']],
    ['A*', null, []],
    ['a\\*', null, ['a', 'a.', 'a..']],
    ['pad:*', null, ['pad:1', 'pad:1:revs:2', 'pad:é']],
    ['pad:*', 'pad:*:revs:*', ['pad:1', 'pad:é']],
    ['pad:*:revs:*', null, ['pad:1:revs:2']],
    ['a|b', null, sorted(keys.filter((k) => k.startsWith('a') || k.endsWith('b')))],
    ['\\d', null, ['٣']],
    ['\\w+', null, sorted(keys.filter((k) => /^[\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_C}]+$/u.test(k)))],
    ['.', null, ['a', 'b', 'é', '٣']],
    ['(?s)a.b', null, ['a.b', 'a\nb', 'axb']],
    ['(?i)A', null, ['a']],
  ];
  for (const [pattern, exclusion, expected] of cases) {
    const found = exclusion === null ? db.findKeys(pattern) : db.findKeys(pattern, exclusion);
    assert.deepEqual(sorted(found), sorted(expected), `${JSON.stringify(pattern)} not ${exclusion}`);
    assert.equal(new Set(found).size, found.length, 'each key once');
  }
  assert.deepEqual(sorted(db.findKeys('pad:*', undefined)), ['pad:1', 'pad:1:revs:2', 'pad:é']);
  assert.deepEqual(sorted(db.findKeys('pad:*', null)), ['pad:1', 'pad:1:revs:2', 'pad:é']);
});

test('findKeys looks at keys only, and a long key costs no backtracking', () => {
  const db = new MemoryDB();
  db.set('k', 'pad:1');
  assert.deepEqual(db.findKeys('pad:*'), []);
  db.set('a'.repeat(100000), 'v');
  db.set('a'.repeat(100000) + 'b', 'v');
  assert.deepEqual(db.findKeys('(a+)+b').map((k) => k.length), [100001]);
});

test('a refused pattern throws GenericFailure and changes nothing', () => {
  const db = new MemoryDB();
  db.set('a', '1');
  const e = throwsCode(assert, () => db.findKeys('a('), 'GenericFailure', /^Syntax\(\n/);
  const lines = e.message.split('\n');
  assert.equal(lines[1], '~'.repeat(79));
  assert.equal(lines[2], 'regex parse error:');
  assert.equal(lines[3], '    ^a($');
  assert.ok(e.message.endsWith('\n)'));
  // the exclusion is compiled second, and its failure is the call's failure
  throwsCode(assert, () => db.findKeys('*', '[z-a]'), 'GenericFailure', /^Syntax\(\n/);
  const first = throwsCode(assert, () => db.findKeys('a(', '\\w{1000}'), 'GenericFailure');
  assert.equal(first.message.split('\n')[3], '    ^a($');
  throwsCode(assert, () => db.findKeys('*', '\\w{1000}'), 'GenericFailure',
    'CompiledTooBig(10485760)');
  assert.equal(db.get('a'), '1');
  assert.deepEqual(db.findKeys('*'), ['a']);
});

test('a result array is filled only after every key is copied out of the store', () => {
  // Filling the array can run JavaScript (a setter on Array.prototype) that changes or empties
  // the store; the keys handed out must be those of the call, whole.
  const db = new MemoryDB();
  const keys = Array.from({ length: 64 }, (_, i) => `key:${i}:`.padEnd(48, 'x'));
  for (const k of keys) db.set(k, 'v');
  const seen = [];
  Object.defineProperty(Array.prototype, '1', {
    configurable: true,
    set(value) {
      seen.push(value);
      for (let i = 0; i < 5000; i++) db.set(`new:${i}:`.padEnd(64, 'y'), 'v');
      db.close();
    },
  });
  let found;
  try {
    found = db.findKeys('key:*');
  } finally {
    delete Array.prototype[1];
  }
  assert.equal(seen.length, 1);
  assert.deepEqual(sorted([found[0], seen[0], ...found.slice(2)]), sorted(keys));
  assert.deepEqual(db.findKeys('*'), []);
});
