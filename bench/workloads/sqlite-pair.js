'use strict';
// Our SQLite store against better-sqlite3 running the same statements, kept prepared as ours are
// and, for reference, prepared anew on every call: in one process, over triplet files, with the
// repetitions of the three interleaved in a rotating order, so that a noisy disk or a busy
// neighbour weighs on all sides alike. The figure for each workload and peer is the median of
// the per-repetition ratios.
const fs = require('fs');
const path = require('path');
const { measure, median } = require('../lib/measure');
const { num, key, absentKey, value, shuffled } = require('../lib/data');
const ours = require('../adapters/sqlite');
const peers = require('../adapters/better-sqlite3');

const SQLITE_DEFAULT_CACHE_KIB = 2000;
const CACHED = 'better-sqlite3 (cached statements)';
const PER_CALL = 'better-sqlite3 (prepare per call)';

async function run(cfg, log) {
  const out = { cachedPeer: CACHED, perCallPeer: PER_CALL, rows: [] };
  const adapters = [ours, ...[CACHED, PER_CALL].map((name) => peers.find((p) => p.name === name))];
  for (const a of adapters) {
    const ok = a.available();
    if (ok !== true) { out.skipped = `${a.name}: ${ok}`; return out; }
  }
  const n = cfg.n;
  const keys = Array.from({ length: n }, (_, i) => key(i));
  const values = Array.from({ length: n }, (_, i) => value(i, 100));
  const perm = shuffled(n);
  const sides = adapters.map((adapter, k) => {
    const dir = path.join(cfg.tmp, 'pair', String(k));
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    // The binding builds SQLite with a page cache eight times SQLite's default, which our
    // store keeps; the pair gives it the same cache so that it compares the bindings.
    const h = adapter.open(dir, { pageCacheKiB: SQLITE_DEFAULT_CACHE_KIB });
    h.bulk(keys, values);
    return { adapter, dir, h, next: 0 };
  });
  const workloads = [
    ['get present', 'get, present key', false, (h, i) => h.get(keys[perm[i % n]])],
    ['get absent', 'get, absent key', false, (h, i) => h.get(absentKey(perm[i % n]))],
    ['findKeys prefix', 'prefix search "key:01*"', false, (h) => h.findPrefix('key:01')],
    ['write, durable', 'set (durable, one commit each)', true, (h, i) => h.set(keys[perm[i % n]], values[i % n])],
    ['remove, durable', 'remove (durable, one commit each)', true, (h, i) => h.remove(keys[perm[i % n]])],
  ];
  for (const [workload, label, durable, op] of workloads) {
    const rates = sides.map(() => []);
    for (const s of sides) s.next = 0;
    for (let r = 0; r < cfg.reps; r++) {
      for (let j = 0; j < sides.length; j++) {
        const k = (r + j) % sides.length;
        const s = sides[k];
        const base = s.next;
        const m = await measure((i) => op(s.h, base + i),
          { reps: 1, budgetMs: durable ? cfg.durableBudgetMs : cfg.budgetMs, warmupMs: durable ? 20 : 10 });
        s.next += m.ops + 1;
        rates[k].push(m.opsPerSec);
      }
    }
    const against = (k) => ({
      ratio: median(rates[0].map((ourRate, r) => rates[k][r] / ourRate)),
      ratios: rates[0].map((ourRate, r) => rates[k][r] / ourRate),
      opsPerSec: median(rates[k]),
    });
    const row = { workload, label, oursOpsPerSec: median(rates[0]), cached: against(1), perCall: against(2) };
    out.rows.push(row);
    log(`  ${label}: SQLite ${num(Math.round(row.oursOpsPerSec))} ops/s; ${CACHED} ${num(Math.round(row.cached.opsPerSec))} ops/s, ` +
      `ratio ${row.cached.ratio.toFixed(2)}; ${PER_CALL} ${num(Math.round(row.perCall.opsPerSec))} ops/s, ratio ${row.perCall.ratio.toFixed(2)}`);
  }
  for (const s of sides) { s.h.close(); fs.rmSync(s.dir, { recursive: true, force: true }); }
  return out;
}

module.exports = { run };
