'use strict';
// A disk that fills up for real: a small tmpfs (mounting one needs root; elsewhere the test
// says it skipped). Each store writes until a write fails; every failure must be a thrown
// Error that says why, every write acknowledged before it must read back, a failed write
// must be wholly there or wholly absent, and once space is freed the store must work again
// and a new instance must see everything.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const tarnwell = require('../..');
const { Database } = require('../../nesk.js');

const KiB = 1024;

// Mounts a tmpfs of `size` bytes for the test; null (and the reason) when it cannot.
function smallDisk(t, size) {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return [null, 'not root'];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-full-'));
  const r = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tarnwell-full', dir], { encoding: 'utf8' });
  if (r.status !== 0) {
    fs.rmdirSync(dir);
    return [null, `mount failed: ${(r.stderr || r.error || '').toString().trim()}`];
  }
  t.after(() => {
    spawnSync('umount', [dir]);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return [dir, null];
}

// Values of mixed widths, so that a write cut short by the full disk can end inside a
// character, and distinct for every key and round.
const value = (i, round) => `${round}:${i}:` + 'é日x'.repeat(40 + (i % 7) * 13);

// Writes key i with `write` until it throws; returns the keys acknowledged, in order.
function fillUp(write, round, limit = 100000) {
  const acknowledged = [];
  for (let i = 0; i < limit; i++) {
    try {
      write(`k${i}`, value(i, round));
    } catch (e) {
      return { acknowledged, error: e, failedKey: `k${i}`, failedValue: value(i, round) };
    }
    acknowledged.push(`k${i}`);
  }
  assert.fail(`${limit} writes fitted on a small disk`);
}

const stores = [
  {
    name: 'Dirty',
    file: 'store.log',
    open: (file) => new tarnwell.Dirty(file),
    write: (db, k, v) => db.set(k, v),
    full: /^File error: .*No space left on device \(os error 28\)$/,
  },
  {
    name: 'SQLite',
    file: 'store.db',
    open: (file) => new tarnwell.SQLite(file),
    write: (db, k, v) => db.set(k, v),
    full: /^SQLite error: database or disk is full$/,
  },
  {
    name: 'SQLite doBulk',
    file: 'store.db',
    open: (file) => new tarnwell.SQLite(file),
    // A batch of three: it must land whole or not at all.
    write: (db, k, v) => db.doBulk(['a', 'b', 'c'].map((s) => ({ type: 'set', key: k + s, value: v }))),
    keysOf: (k) => [k + 'a', k + 'b', k + 'c'],
    full: /^SQLite error: database or disk is full$/,
  },
  {
    name: 'KeyValueDB',
    file: 'store.nesk',
    open: (file) => new tarnwell.KeyValueDB(file),
    write: (db, k, v) => db.set(k, v),
    full: /No space left on device|StorageFull/,
    // Once a write failed, the engine refuses the next ones for that reason until a reopen.
    stillFull: /^Storage\(PreviousIo\)$/,
    // A new engine file takes more than a megabyte.
    disk: 4 * 1024 * KiB,
    // After a failed commit the engine writes again only once the file is opened anew.
    reopenToWrite: true,
  },
  {
    name: 'Database transaction',
    file: 'store.nesk',
    open: (file) => new Database(file),
    // Three pairs in one transaction: they must land whole or not at all.
    write: (db, k, v) => db.transaction((txn) => { for (const s of ['a', 'b', 'c']) txn.set(k + s, v); }),
    keysOf: (k) => [k + 'a', k + 'b', k + 'c'],
    full: /No space left on device|StorageFull/,
    stillFull: /^Storage\(PreviousIo\)$/,
    disk: 4 * 1024 * KiB,
    reopenToWrite: true,
  },
];

for (const store of stores) {
  test(`${store.name}: a full disk fails writes cleanly and loses nothing`, (t) => {
    const [dir, why] = smallDisk(t, store.disk || 512 * KiB);
    if (!dir) {
      t.skip(`needs a small tmpfs (${why})`);
      return;
    }
    const keysOf = store.keysOf || ((k) => [k]);
    const file = path.join(dir, store.file);
    // Ballast to free later: what lets the store work again.
    const ballast = path.join(dir, 'ballast');
    fs.writeFileSync(ballast, Buffer.alloc(96 * KiB, 1));

    let db = store.open(file);
    const first = fillUp((k, v) => store.write(db, k, v), 1);
    assert.ok(first.acknowledged.length > 10, 'some writes fitted');
    assert.ok(first.error instanceof Error, 'the failure is an Error');
    assert.equal(first.error.code, 'GenericFailure');
    assert.match(first.error.message, store.full);

    // Still full: further writes fail the same way, and what was acknowledged reads back.
    const stillFull = store.stillFull || store.full;
    assert.throws(() => store.write(db, 'more', 'x'.repeat(64 * KiB)),
      (e) => e instanceof Error && stillFull.test(e.message));
    const readBack = () => {
      for (const k of first.acknowledged) {
        for (const key of keysOf(k)) assert.equal(db.get(key), value(Number(k.slice(1)), 1), key);
      }
      // The failed write: wholly there or wholly absent.
      const seen = keysOf(first.failedKey).map((key) => db.get(key));
      assert.ok(seen.every((v) => v === null) || seen.every((v) => v === first.failedValue),
        `failed write half there: ${JSON.stringify(seen.map((v) => v && v.length))}`);
    };
    readBack();

    // Space again: the same instance works (or, where it says so, a new one), and a new
    // one sees everything.
    fs.unlinkSync(ballast);
    if (store.reopenToWrite) {
      db.close();
      db = store.open(file);
      readBack();
    }
    store.write(db, 'after', 'space');
    const after = keysOf('after')[0];
    assert.equal(db.get(after), 'space');
    readBack();
    db.close();
    db = store.open(file);
    readBack();
    assert.equal(db.get(after), 'space');
    db.close();
  });
}
