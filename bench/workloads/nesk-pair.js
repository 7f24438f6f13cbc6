'use strict';
// Database (tarnwell/nesk) against lmdb on the workloads it is held to, in one process with
// the repetitions of the two interleaved in alternating order, so that a busy machine or a
// noisy disk weighs on both alike: n pairs loaded in one transaction (into a new file each
// time), a range of a tenth of them read into an array, and count() on a large and on a small
// table. The figure for each workload is the median of the per-repetition ratios.
const fs = require('fs');
const path = require('path');
const { measure, median } = require('../lib/measure');
const { num, key, value } = require('../lib/data');
const { classOf } = require('../adapters/tarnwell');

const START = 'key:01';
const END = 'key:02';
const SMALL = 100;

const now = () => process.hrtime.bigint();

function freshDir(base, name) {
  const dir = path.join(base, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

async function run(cfg, log) {
  const out = { rows: [] };
  const { cls: Database, reason } = classOf('Database', 'nesk.js');
  if (reason) { out.skipped = reason; return out; }
  let lmdb;
  try { lmdb = require('lmdb'); } catch (e) { out.skipped = `lmdb not installed (${e.message.split('\n')[0]})`; return out; }

  const n = cfg.n;
  const keys = Array.from({ length: n }, (_, i) => key(i));
  const values = Array.from({ length: n }, (_, i) => value(i, 100));
  const inRange = keys.filter((k) => k >= START && k < END).length;
  const base = path.join(cfg.tmp, 'nesk-pair');
  const sides = [
    {
      name: 'Database',
      open(dir) { return new Database(path.join(dir, 'store.nesk')); },
      load(db) { db.transaction((txn) => { for (let i = 0; i < n; i++) txn.set(keys[i], values[i]); }); },
      range(db) { return db.getRange({ start: START, end: END }); },
      close(db) { db.close(); },
    },
    {
      name: 'lmdb',
      open(dir) { return lmdb.open({ path: path.join(dir, 'store.mdb'), encoding: 'string' }); },
      load(db) { db.transactionSync(() => { for (let i = 0; i < n; i++) db.put(keys[i], values[i]); }); },
      range(db) { return Array.from(db.getRange({ start: START, end: END })); },
      close(db) { db.close(); },
    },
  ];

  // Loads: each repetition into a new file for each side; the last ones stay for the reads.
  const loadMs = sides.map(() => []);
  const open = sides.map(() => null);
  // A load is one long call, at the mercy of the disk's sync: more repetitions than the other rows.
  const reps = cfg.reps + 2;
  for (let r = 0; r < reps; r++) {
    for (const k of r % 2 ? [1, 0] : [0, 1]) {
      const side = sides[k];
      if (open[k]) side.close(open[k]);
      const db = side.open(freshDir(base, side.name));
      const t = now();
      side.load(db);
      loadMs[k].push(Number(now() - t) / 1e6);
      open[k] = db;
    }
  }
  const loadRatios = loadMs[0].map((ours, r) => ours / loadMs[1][r]);
  const load = { workload: 'load in one transaction', label: `${num(n)} pairs in one transaction (lmdb: transactionSync)`,
    ratio: median(loadRatios), ratios: loadRatios, oursMs: median(loadMs[0]), peerMs: median(loadMs[1]) };
  out.rows.push(load);
  log(`  ${load.label}: Database ${load.oursMs.toFixed(1)} ms, lmdb ${load.peerMs.toFixed(1)} ms, ${load.ratio.toFixed(2)}×`);

  for (let k = 0; k < 2; k++) {
    const got = sides[k].range(open[k]);
    if (got.length !== inRange || got[0].key !== key(10000) || got[0].value !== values[10000]) {
      throw new Error(`${sides[k].name}: getRange gave ${got.length} pairs, expected ${inRange} from ${key(10000)}`);
    }
  }
  const small = open[0].table('small');
  open[0].transaction((txn) => { const t = txn.table('small'); for (let i = 0; i < SMALL; i++) t.set(keys[i], values[i]); });
  if (open[0].count() !== n || small.count() !== SMALL) throw new Error('count() gave a wrong number of pairs');

  const pairs = [
    ['getRange', `getRange of ${num(inRange)} pairs into an array (lmdb: getRange collected into an array)`,
      () => sides[0].range(open[0]), () => sides[1].range(open[1])],
    ['count', `count() of ${num(n)} pairs vs of ${num(SMALL)} pairs`, () => open[0].count(), () => small.count()],
  ];
  for (const [workload, label, ours, other] of pairs) {
    const rates = [[], []];
    for (let r = 0; r < cfg.reps * 3; r++) {
      for (const k of r % 2 ? [1, 0] : [0, 1]) {
        const m = await measure(k === 0 ? ours : other, { reps: 1, budgetMs: cfg.budgetMs / 2, warmupMs: 10 });
        rates[k].push(m.opsPerSec);
      }
    }
    const ratios = rates[0].map((ourRate, r) => rates[1][r] / ourRate);
    const row = { workload, label, ratio: median(ratios), ratios, oursOpsPerSec: median(rates[0]), otherOpsPerSec: median(rates[1]) };
    out.rows.push(row);
    log(`  ${label}: ${row.ratio.toFixed(2)}×`);
  }
  for (let k = 0; k < 2; k++) sides[k].close(open[k]);
  fs.rmSync(base, { recursive: true, force: true });
  return out;
}

module.exports = { run };
