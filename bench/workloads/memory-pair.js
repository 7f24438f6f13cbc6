'use strict';
// MemoryDB against the floors its targets name, in one process with the repetitions of each
// pair interleaved, so that a busy machine weighs on both sides alike: a hot-key get against the
// hot echo, a random-key get against the random echo and against the wrapped floor (the same
// call as a store method's, returning a value of the same size), a random-key set against the
// random echo (the same keys in the same order), and the prefix search against building its
// result array natively. The figure for
// each pair is the median of the per-repetition ratios.
const { measure, median } = require('../lib/measure');
const { num, key, value, shuffled, HOT_KEYS } = require('../lib/data');
const { classOf } = require('../adapters/tarnwell');
const { noopAddon } = require('./floors');

const PREFIX = 'key:01';

async function run(cfg, log) {
  const out = { rows: [] };
  const { cls: MemoryDB, reason } = classOf('MemoryDB');
  const noop = noopAddon();
  if (reason || noop.error) { out.skipped = reason || noop.error; return out; }
  const n = cfg.n;
  const keys = Array.from({ length: n }, (_, i) => key(i));
  const values = Array.from({ length: n }, (_, i) => value(i, 100));
  const perm = shuffled(n);
  const db = new MemoryDB();
  const wrapped = new noop.Wrapped(100);
  for (let i = 0; i < n; i++) db.set(keys[i], values[i]);
  const matched = keys.filter((k) => k.startsWith(PREFIX)).length;
  if (db.findKeys(PREFIX + '*').length !== matched) throw new Error('prefix search found a wrong number of keys');
  const pairs = [
    ['get hot', `get, hot key (${num(HOT_KEYS)} keys in turn) vs the hot echo`,
      (i) => db.get(keys[i & (HOT_KEYS - 1)]), (i) => noop.echo(keys[i & (HOT_KEYS - 1)])],
    ['get present', `get, random keys among ${num(n)} vs the random echo`,
      (i) => db.get(keys[perm[i % n]]), (i) => noop.echo(keys[perm[i % n]])],
    ['get present, wrapped floor', `get, random keys among ${num(n)} vs the wrapped floor (a method that unwraps this, reads the key and returns a 100-byte value)`,
      (i) => db.get(keys[perm[i % n]]), (i) => wrapped.get(keys[perm[i % n]])],
    ['write', `set, random keys among ${num(n)} vs the random echo`,
      (i) => db.set(keys[perm[i % n]], values[i % n]), (i) => noop.echo(keys[perm[i % n]])],
    ['findKeys prefix', `findKeys("${PREFIX}*") (${num(matched)} of ${num(n)} keys) vs building its result array`,
      () => db.findKeys(PREFIX + '*'), () => noop.strings('key:010000', matched)],
  ];
  // Many short alternations rather than a few long ones: the load of a busy machine comes and
  // goes within seconds.
  const reps = cfg.reps * 3;
  for (const [workload, label, ours, floor] of pairs) {
    const rates = [[], []];
    for (let r = 0; r < reps; r++) {
      for (const k of r % 2 ? [1, 0] : [0, 1]) {
        const m = await measure(k === 0 ? ours : floor, { reps: 1, budgetMs: cfg.budgetMs / 2, warmupMs: 10 });
        rates[k].push(m.opsPerSec);
      }
    }
    const ratios = rates[0].map((ourRate, r) => rates[1][r] / ourRate);
    const row = { workload, label, ratio: median(ratios), ratios, oursOpsPerSec: median(rates[0]), floorOpsPerSec: median(rates[1]) };
    out.rows.push(row);
    log(`  ${label}: ${row.ratio.toFixed(2)}×`);
  }
  db.close();
  return out;
}

module.exports = { run };
