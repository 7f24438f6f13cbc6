'use strict';
// The `Dirty` class: the log's lines, what is read back, junk and fragments, instances and
// processes appending to one file, and errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { Dirty, MemoryDB } = require('../..');
const { tempDir, throwsCode } = require('./helpers');

const sorted = (a) => [...a].sort();
const lines = (file) => fs.readFileSync(file, 'utf8').split('\n');
const line = (key, val) => JSON.stringify({ key, val }) + '\n';

function newLog(t, bytes) {
  const file = path.join(tempDir(t, 'tarnwell-dirty-'), 'log');
  if (bytes !== undefined) fs.writeFileSync(file, bytes);
  return file;
}

test('a new path gives an empty log', (t) => {
  const file = newLog(t);
  const db = new Dirty(file);
  assert.equal(fs.readFileSync(file, 'utf8'), '');
  assert.equal(db.get('a'), null);
  assert.deepEqual(db.findKeys('*'), []);
});

test('an existing file is opened without being truncated or read', (t) => {
  const file = newLog(t, line('a', '1'));
  const db = new Dirty(file);
  assert.equal(fs.readFileSync(file, 'utf8'), line('a', '1'));
  assert.equal(db.get('a'), '1');
});

test('set and remove append exactly one compact line each', (t) => {
  const file = newLog(t);
  const db = new Dirty(file);
  assert.equal(db.set('a', 'b'), undefined);
  assert.equal(fs.statSync(file).size, 22);
  db.set('a', '2');
  assert.equal(db.remove('a'), undefined);
  db.remove('never set');
  db.set('k', 'UNDEFINED');
  db.remove('k');
  db.set('q"\\\t\x01', 'é😀/\x7f');
  assert.deepEqual(lines(file), [
    '{"key":"a","val":"b"}',
    '{"key":"a","val":"2"}',
    '{"key":"a","val":"UNDEFINED"}',
    '{"key":"never set","val":"UNDEFINED"}',
    '{"key":"k","val":"UNDEFINED"}',
    '{"key":"k","val":"UNDEFINED"}',
    '{"key":"q\\"\\\\\\t\\u0001","val":"é😀/\x7f"}',
    '',
  ]);
  assert.equal(db.get('q"\\\t\x01'), 'é😀/\x7f');
});

test('the last record of a key decides', (t) => {
  const db = new Dirty(newLog(t));
  db.set('a', '1');
  db.set('a', '2');
  assert.equal(db.get('a'), '2');
  db.remove('a');
  assert.equal(db.get('a'), null);
  assert.deepEqual(db.findKeys('*'), []);
  db.set('a', '3');
  assert.equal(db.get('a'), '3');
  assert.deepEqual(db.findKeys('*'), ['a']);
  db.set('a', 'UNDEFINED');
  assert.equal(db.get('a'), null);
  assert.deepEqual(db.findKeys('*'), []);
  db.set('a', '');
  assert.equal(db.get('a'), '');
  assert.equal(db.get(''), null);
  db.set('', 'empty key');
  assert.equal(db.get(''), 'empty key');
  assert.deepEqual(sorted(db.findKeys('*')), ['', 'a']);
});

test('any text round-trips, NUL and line breaks included', (t) => {
  const db = new Dirty(newLog(t));
  const texts = ['\0', 'a\0b', 'line\nfeed', 'cr\rlf\r\n', '\u2028\u2029', '𝄞 ∮ é', 'x'.repeat(300000)];
  for (const [i, text] of texts.entries()) {
    db.set(text, `v${i}`);
    db.set(`k${i}`, text);
  }
  for (const [i, text] of texts.entries()) {
    assert.equal(db.get(text), `v${i}`);
    assert.equal(db.get(`k${i}`), text);
  }
});

test('findKeys selects by pattern among the live keys', (t) => {
  const db = new Dirty(newLog(t));
  for (const k of ['', 'a', 'ab', 'abc', 'b']) db.set(k, 'v');
  db.set('', 'again');  // the empty key is a key like any other: listed once
  db.set('gone', 'v');
  db.remove('gone');
  db.remove('ab');
  db.set('ab', 'back');  // a value after a removal lists the key again
  db.set('ab', 'again');
  db.set('line\nfeed', 'v');
  const cases = [
    ['a*', 'ab*', ['a']],
    ['a*', undefined, ['a', 'ab', 'abc']],
    ['a*', null, ['a', 'ab', 'abc']],
    ['*', undefined, ['', 'a', 'ab', 'abc', 'b']],  // `.` stops at a line feed
    ['line*', undefined, []],
    ['a.c', undefined, ['abc']],
    ['g*', undefined, []],
    ['*', '*', []],
    ['', undefined, ['']],
  ];
  for (const [pattern, not, expected] of cases) {
    assert.deepEqual(sorted(db.findKeys(pattern, not)), expected, `${pattern} / ${not}`);
  }
  assert.deepEqual(sorted(db.findKeys('a*')), ['a', 'ab', 'abc']);
  db.remove('');
  assert.equal(db.get(''), null);
  assert.deepEqual(db.findKeys(''), []);
  // The empty key as the first key a scan meets, before any other has been kept.
  const fresh = new Dirty(newLog(t));
  fresh.set('', 'x');
  fresh.set('', 'y');
  assert.deepEqual(fresh.findKeys('*'), ['']);
  fresh.remove('');
  assert.deepEqual(fresh.findKeys('*'), []);
});

test('a pattern that does not compile is reported with its status name', (t) => {
  const db = new Dirty(newLog(t));
  const e = throwsCode(assert, () => db.findKeys('a('), 'GenericFailure', /^File error: GenericFailure, Syntax\(\n/);
  assert.ok(e.message.endsWith('\n)'));
  throwsCode(assert, () => db.findKeys('*', 'a('), 'GenericFailure', /^File error: GenericFailure, Syntax\(\n/);
  throwsCode(assert, () => db.findKeys('*', 5), 'StringExpected');
});

test('lines written by hand in other shapes are read', (t) => {
  const file = newLog(t,
    '{"key":"crlf","val":"1"}\r\n' +
    ' { "val" : "2" , "key" : "spaced" } \n' +
    '{"n":1,"key":"extra","val":"3","o":{"x":[]}}\n' +
    '["array","4"]\n' +
    '{"key":"\\u0065scaped","val":"5"}\n' +
    '{"key":"crlf-last","val":"6"}\r\n');
  const db = new Dirty(file);
  const expected = { crlf: '1', spaced: '2', extra: '3', array: '4', escaped: '5', 'crlf-last': '6' };
  for (const [k, v] of Object.entries(expected)) assert.equal(db.get(k), v, k);
  assert.deepEqual(sorted(db.findKeys('*')), sorted(Object.keys(expected)));
});

test('lines that are not records are skipped', (t) => {
  const file = newLog(t,
    line('a', '1') +
    'not json\n' +
    '\n' +
    '   \n' +
    '{"key":"a","val":2}\n' +
    '{"key":"a","val":"dup","key":"a"}\n' +
    '{"key":"a","val":"trunc"\n' +
    '{"key":"b","val":"1"} trailing\n');
  const db = new Dirty(file);
  assert.equal(db.get('a'), '1');
  assert.equal(db.get('b'), null);
  assert.deepEqual(db.findKeys('*'), ['a']);
});

test('a line that is not UTF-8 fails the scan that reaches it', (t) => {
  const file = newLog(t);
  fs.writeFileSync(file, Buffer.concat([
    Buffer.from(line('old', '1')),
    Buffer.from('ab'), Buffer.from([0xff]), Buffer.from('\n'),
    Buffer.from(line('new', '2')),
  ]));
  const db = new Dirty(file);
  assert.equal(db.get('new'), '2');  // found before the bad line
  const message = 'File error: invalid utf-8 sequence of 1 bytes from index 2';
  throwsCode(assert, () => db.get('old'), 'GenericFailure', message);
  throwsCode(assert, () => db.get('absent'), 'GenericFailure', message);
  throwsCode(assert, () => db.findKeys('*'), 'GenericFailure', message);
  db.set('newer', '3');  // the store stays usable
  assert.equal(db.get('newer'), '3');

  fs.appendFileSync(file, Buffer.from([0x78, 0xe2, 0x82, 0x0a]));
  throwsCode(assert, () => db.get('newer'), 'GenericFailure',
    'File error: incomplete utf-8 byte sequence from index 1');
});

test('two instances append to one file line by line', (t) => {
  const file = newLog(t);
  const one = new Dirty(file);
  const two = new Dirty(file);
  for (let i = 0; i < 50; i++) {
    one.set(`k${i}`, `one ${i}`);
    two.set(`k${i}`, `two ${i}`);
  }
  assert.equal(one.get('k7'), 'two 7');
  assert.equal(two.get('k7'), 'two 7');
  one.remove('k7');
  assert.equal(two.get('k7'), null);
  const written = lines(file);
  assert.equal(written.length, 101 + 1);
  assert.equal(written[0], '{"key":"k0","val":"one 0"}');
  assert.equal(written[1], '{"key":"k0","val":"two 0"}');
  assert.equal(new Dirty(file).findKeys('*').length, 49);
});

test('a fragment left without LF never swallows the next record', (t) => {
  const file = newLog(t, line('a', '1') + '{"key":"x","val":"frag');
  const db = new Dirty(file);
  db.set('b', '2');
  assert.equal(fs.readFileSync(file, 'utf8'), line('a', '1') + '{"key":"x","val":"frag\n' + line('b', '2'));
  assert.equal(db.get('b'), '2');
  assert.equal(db.get('x'), null);
  assert.deepEqual(sorted(db.findKeys('*')), ['a', 'b']);

  // A whole record written without its LF is ended, so it stays a record.
  fs.appendFileSync(file, '{"key":"c","val":"3"}');
  db.remove('a');
  assert.equal(db.get('c'), '3');
  assert.equal(db.get('a'), null);
  assert.ok(fs.readFileSync(file, 'utf8').endsWith('{"key":"c","val":"3"}\n' + line('a', 'UNDEFINED')));
});

test('a fragment cut inside a character is ended so that it stays a skipped line', (t) => {
  // A write cut short can stop inside a multi-byte character. Ending such a fragment with a
  // bare LF would leave a line that is not UTF-8, and every later scan would stop there.
  const cuts = [[0xc3], [0xe2], [0xe2, 0x82], [0xe0], [0xed], [0xf0], [0xf0, 0x9f, 0x98], [0xf4, 0x8f]];
  for (const cut of cuts) {
    const file = newLog(t, Buffer.concat([
      Buffer.from(line('a', '1') + '{"key":"x","val":"'), Buffer.from(cut),
    ]));
    const db = new Dirty(file);
    db.set('b', '2');
    assert.equal(db.get('a'), '1', `cut ${cut}`);
    assert.equal(db.get('x'), null);
    assert.deepEqual(sorted(db.findKeys('*')), ['a', 'b']);
    const bytes = fs.readFileSync(file);
    assert.ok(bytes.subarray(0, bytes.length - line('b', '2').length).toString('utf8').endsWith('\n'));
    assert.ok(bytes.toString('utf8').endsWith(line('b', '2')));
  }
  // A byte that no character can continue is left as it is: the line is then not UTF-8.
  const file = newLog(t, Buffer.concat([Buffer.from(line('a', '1')), Buffer.from([0x78, 0xff])]));
  const db = new Dirty(file);
  db.set('b', '2');
  assert.equal(fs.readFileSync(file).length, line('a', '1').length + 3 + line('b', '2').length);
  throwsCode(assert, () => db.get('a'), 'GenericFailure', 'File error: invalid utf-8 sequence of 1 bytes from index 1');
});

test('after close every method but close fails', (t) => {
  const db = new Dirty(newLog(t));
  db.set('a', '1');
  assert.equal(db.close(), undefined);
  const closed = 'File error: File not opened';
  throwsCode(assert, () => db.get('a'), 'GenericFailure', closed);
  throwsCode(assert, () => db.set('a', '2'), 'GenericFailure', closed);
  throwsCode(assert, () => db.remove('a'), 'GenericFailure', closed);
  throwsCode(assert, () => db.findKeys('*'), 'GenericFailure', closed);
  throwsCode(assert, () => db.findKeys('('), 'GenericFailure', /^File error: GenericFailure, Syntax/);
  assert.equal(db.close(), undefined);
});

test('a directory or a missing parent directory cannot be opened', (t) => {
  const dir = tempDir(t, 'tarnwell-dirty-');
  throwsCode(assert, () => new Dirty(dir), 'GenericFailure', 'File error: Is a directory (os error 21)');
  const nested = path.join(dir, 'missing', 'log');
  throwsCode(assert, () => new Dirty(nested), 'GenericFailure',
    'File error: No such file or directory (os error 2)');
  assert.equal(fs.existsSync(path.join(dir, 'missing')), false);
  throwsCode(assert, () => new Dirty(''), 'GenericFailure', 'File error: No such file or directory (os error 2)');
  throwsCode(assert, () => new Dirty(path.join(dir, 'a\0b')), 'GenericFailure', /^File error: /);
  assert.deepEqual(fs.readdirSync(dir), []);
  throwsCode(assert, () => new Dirty(), 'StringExpected');
});

test('methods need a Dirty instance and string arguments', (t) => {
  const db = new Dirty(newLog(t));
  const unwrap = 'Failed to unwrap exclusive reference of `Dirty` type from napi value';
  throwsCode(assert, () => Dirty.prototype.get.call({}, 'a'), 'InvalidArg', unwrap);
  throwsCode(assert, () => Dirty.prototype.get.call(new MemoryDB(), 'a'), 'InvalidArg', unwrap);
  throwsCode(assert, () => db.get(42), 'StringExpected');
  throwsCode(assert, () => db.set('a'), 'StringExpected');
  assert.deepEqual(Object.getOwnPropertyNames(Dirty.prototype),
    ['constructor', 'close', 'findKeys', 'get', 'remove', 'set']);
});

test('a log larger than the read blocks is read whole', (t) => {
  const file = newLog(t);
  const db = new Dirty(file);
  const n = 30000;
  for (let i = 0; i < n; i++) db.set(`key${i}`, `value ${i} ${'x'.repeat(i % 97)}`);
  for (let i = 0; i < n; i += 2) db.remove(`key${i}`);
  assert.ok(fs.statSync(file).size > 2 * 1024 * 1024);
  assert.equal(db.get('key1'), `value 1 ${'x'}`);
  assert.equal(db.get('key0'), null);
  assert.equal(db.get('absent'), null);
  const keys = db.findKeys('key*', 'key1*');
  const expected = [];
  for (let i = 1; i < n; i += 2) if (!String(i).startsWith('1')) expected.push(`key${i}`);
  assert.deepEqual(sorted(keys), sorted(expected));
});

// Code run by each writer and reader of the concurrent test, in a process of its own or in a
// worker thread: its arguments come as worker data or on the command line.
const concurrentRole = `
const { workerData, parentPort } = require('node:worker_threads');
const fs = require('node:fs');
const [root, role, file, id, count, stop] = workerData || process.argv.slice(1);
const { Dirty } = require(root);
const db = new Dirty(file);
const report = (value) => (parentPort ? parentPort.postMessage(value) : process.stdout.write(JSON.stringify(value)));
if (role === 'writer') {
  for (let i = 0; i < Number(count); i++) db.set('w' + id + ':' + (i % 50), 'é' + id + '-' + i + '😀');
  report({ done: true });
} else {
  const errors = [];
  let calls = 0;
  // A few calls even when the writers finish before this process got going, as on a busy machine.
  for (let i = 0; calls < 20 || !fs.existsSync(stop); i++) {
    try {
      db.get('w' + (i % 8) + ':' + (i % 50));
      if (i % 8 === 0) db.findKeys('w*');
    } catch (e) {
      errors.push(e.message);
    }
    calls++;
  }
  report({ errors: errors.slice(0, 3), failed: errors.length, calls });
}
db.close();
`;

test('writers in several processes and threads append whole lines while readers read', async (t) => {
  const { Worker } = require('node:worker_threads');
  const { spawn } = require('node:child_process');
  const dir = tempDir(t, 'tarnwell-dirty-');
  const file = path.join(dir, 'log');
  const stop = path.join(dir, 'stop');
  const root = path.resolve(__dirname, '../..');
  const count = 3000;
  const inProcess = (args) => new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', concurrentRole, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`exit ${code}`))));
  });
  const inThread = (args) => new Promise((resolve, reject) => {
    const w = new Worker(concurrentRole, { eval: true, workerData: args });
    w.once('message', resolve);
    w.once('error', reject);
  });
  fs.writeFileSync(file, '');
  const readers = [0, 1].map((r) => inProcess([root, 'reader', file, String(r), '0', stop]));
  const writers = [];
  for (let id = 0; id < 8; id++) {
    const args = [root, 'writer', file, String(id), String(count), stop];
    writers.push(id < 4 ? inProcess(args) : inThread(args));
  }
  await Promise.all(writers);
  fs.writeFileSync(stop, '');
  for (const r of await Promise.all(readers)) {
    assert.equal(r.failed, 0, `a reader failed: ${r.errors.join('; ')}`);
    assert.ok(r.calls > 0);
  }

  const bytes = fs.readFileSync(file);
  const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  const written = text.split('\n');
  assert.equal(written.pop(), '');
  assert.equal(written.length, 8 * count);
  for (const l of written) assert.match(l, /^\{"key":"w\d:\d+","val":"é\d-\d+😀"\}$/);
  const db = new Dirty(file);
  for (let id = 0; id < 8; id++) {
    for (let k = 0; k < 50; k++) {
      const last = count - 50 + ((k - count) % 50 + 50) % 50;
      assert.equal(db.get(`w${id}:${k}`), `é${id}-${last}😀`);
    }
  }
  assert.equal(db.findKeys('*').length, 8 * 50);
});
