'use strict';
// Timed loops. Every loop is bounded by a time budget (and optionally an operation count), and
// every figure is the median over several repetitions, since one machine is rarely quiet.
//
// Fast operations are timed in batches long enough (about 20 µs) that the clock's own cost
// vanishes; the latency of one operation is then the batch's mean. Slow operations get a batch
// of one, so their p50 and p99 are true per-call figures.

const now = () => process.hrtime.bigint();
const BATCH_TARGET_NS = 20_000;
const MAX_BATCH = 4096;

function median(values) {
  if (values.length === 0) return NaN;
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1));
  return sorted[i];
}

const isThenable = (v) => v !== null && typeof v === 'object' && typeof v.then === 'function';

// Runs op(i) for i = 0, 1, 2, ... (continuing across repetitions) and returns the figures.
// opts: reps, budgetMs (per repetition), maxOps (over all repetitions, optional),
//       warmupMs (optional), finish (optional, awaited at the end of each repetition and counted
//       in its time: for stores that write behind the caller's back).
async function measure(op, opts) {
  const reps = opts.reps;
  const budgetNs = BigInt(Math.round(opts.budgetMs * 1e6));
  const maxOps = opts.maxOps ?? Infinity;
  let i = 0;

  // Warm-up, which also tells whether op is asynchronous and how long one call takes.
  const first = op(i++);
  const async = isThenable(first);
  if (async) await first;
  const warmEnd = now() + BigInt(Math.round((opts.warmupMs ?? Math.min(50, opts.budgetMs / 4)) * 1e6));
  const warmStart = now();
  let warmOps = 0;
  while (now() < warmEnd && i < maxOps && warmOps < 10_000) {
    if (async) await op(i++); else op(i++);
    warmOps++;
  }
  if (opts.finish) await opts.finish();
  const perOp = warmOps > 0 ? Number(now() - warmStart) / warmOps : Number(budgetNs);
  const batch = Math.max(1, Math.min(MAX_BATCH, Math.round(BATCH_TARGET_NS / Math.max(perOp, 1))));

  const runs = [];
  for (let r = 0; r < reps && i < maxOps; r++) {
    const samples = [];
    let ops = 0;
    const start = now();
    const end = start + budgetNs;
    let t = start;
    while (t < end && i < maxOps) {
      const n = Math.min(batch, maxOps - i);
      if (async) {
        for (let k = 0; k < n; k++) await op(i++);
      } else {
        for (let k = 0; k < n; k++) op(i++);
      }
      const t2 = now();
      samples.push(Number(t2 - t) / n);
      ops += n;
      t = t2;
    }
    if (opts.finish) await opts.finish();
    const ns = Number(now() - start);
    samples.sort((a, b) => a - b);
    runs.push({ ops, ns, p50: percentile(samples, 0.5), p99: percentile(samples, 0.99) });
  }
  return summarize(runs, batch);
}

// Times a whole job (a bulk load, one full scan) a few times; each repetition is one call.
async function measureJob(job, opts) {
  const runs = [];
  for (let r = 0; r < opts.reps; r++) {
    if (opts.before) await opts.before(r);
    const start = now();
    const out = await job(r);
    const ns = Number(now() - start);
    const ops = out && typeof out.ops === 'number' ? out.ops : 1;
    runs.push({ ops, ns, p50: ns / ops, p99: ns / ops, out });
    if (opts.after) await opts.after(r, out);
    if (out && out.stop) break;
  }
  return summarize(runs, 1);
}

function summarize(runs, batch) {
  const rates = runs.map((r) => (r.ns > 0 ? (r.ops * 1e9) / r.ns : NaN));
  return {
    opsPerSec: median(rates),
    p50Ns: median(runs.map((r) => r.p50)),
    p99Ns: median(runs.map((r) => r.p99)),
    reps: runs.length,
    ops: runs.reduce((a, r) => a + r.ops, 0),
    batch,
    runs: runs.map((r) => ({ ops: r.ops, ns: r.ns, p50: r.p50, p99: r.p99 })),
    last: runs.length ? runs[runs.length - 1].out : undefined,
  };
}

module.exports = { measure, measureJob, median, percentile };
