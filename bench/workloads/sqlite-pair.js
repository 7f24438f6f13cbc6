'use strict';
// Our SQLite store against better-sqlite3 running the same statements with the same per-call
// preparation, in one process, over twin files, with the repetitions of the two interleaved, so
// that a noisy disk or a busy neighbour weighs on both sides alike. The figure for each workload
// is the median of the per-pair ratios.
const fs = require('fs');
const path = require('path');
const { measure, median } = require('../lib/measure');
const { num, key, absentKey, value, shuffled } = require('../lib/data');
const ours = require('../adapters/sqlite');
const peers = require('../adapters/better-sqlite3');

const PEER = 'better-sqlite3 (prepare per call)';

async function run(cfg, log) {
  const out = { peer: PEER, rows: [] };
  const peer = peers.find((p) => p.name === PEER);
  for (const a of [ours, peer]) {
    const ok = a.available();
    if (ok !== true) { out.skipped = `${a.name}: ${ok}`; return out; }
  }
  const n = cfg.n;
  const keys = Array.from({ length: n }, (_, i) => key(i));
  const values = Array.from({ length: n }, (_, i) => value(i, 100));
  const perm = shuffled(n);
  const sides = [ours, peer].map((adapter) => {
    const dir = path.join(cfg.tmp, 'pair', adapter === ours ? 'ours' : 'peer');
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    const h = adapter.open(dir);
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
    const rates = [[], []];
    for (const s of sides) s.next = 0;
    for (let r = 0; r < cfg.reps; r++) {
      const order = r % 2 ? [1, 0] : [0, 1];
      for (const k of order) {
        const s = sides[k];
        const base = s.next;
        const m = await measure((i) => op(s.h, base + i),
          { reps: 1, budgetMs: durable ? cfg.durableBudgetMs : cfg.budgetMs, warmupMs: durable ? 20 : 10 });
        s.next += m.ops + 1;
        rates[k].push(m.opsPerSec);
      }
    }
    const ratios = rates[0].map((ourRate, r) => rates[1][r] / ourRate);
    const row = { workload, label, ratio: median(ratios), ratios, oursOpsPerSec: median(rates[0]), peerOpsPerSec: median(rates[1]) };
    out.rows.push(row);
    log(`  ${label}: SQLite ${num(Math.round(row.oursOpsPerSec))} ops/s, ${PEER} ${num(Math.round(row.peerOpsPerSec))} ops/s, ratio ${row.ratio.toFixed(2)}`);
  }
  for (const s of sides) { s.h.close(); fs.rmSync(s.dir, { recursive: true, force: true }); }
  return out;
}

module.exports = { run };
