'use strict';
// The common workloads, run for one store in its own process (so its peak RSS is its own):
// writes (durable where the store is durable), a bulk load and its size on disk, point reads of
// present and absent keys in random order, a prefix search over a tenth of the keys, removes.
const fs = require('fs');
const path = require('path');
const { measure, measureJob } = require('../lib/measure');
const { num, key, absentKey, value, shuffled, diskBytes, HOT_KEYS } = require('../lib/data');

const PREFIX = 'key:01';

function freshDir(base, name) {
  const dir = path.join(base, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

async function run(adapter, cfg, log) {
  const rows = [];
  const base = freshDir(cfg.tmp, adapter.name.replace(/[^A-Za-z0-9]+/g, '_'));
  const suites = [
    { valueSize: 100, n: cfg.n, suffix: '', full: true },
    { valueSize: 10_000, n: cfg.bigN, suffix: ', 10 KB values', full: false },
  ];
  for (const suite of suites) {
    await runSuite(adapter, cfg, suite, base, rows, log);
  }
  fs.rmSync(base, { recursive: true, force: true });
  return rows;
}

async function runSuite(adapter, cfg, suite, base, rows, log) {
  const { n, valueSize, suffix } = suite;
  const keys = new Array(n);
  const values = new Array(n);
  for (let i = 0; i < n; i++) { keys[i] = key(i); values[i] = value(i, valueSize); }
  const perm = shuffled(n);
  // A store without a batch call loads pair by pair until the deadline; it gets the pairs in
  // random order, so that whatever part it loaded is a fair sample for the reads that follow.
  const loadKeys = adapter.boundedBulk ? Array.from(perm, (j) => keys[j]) : keys;
  const loadValues = adapter.boundedBulk ? Array.from(perm, (j) => values[j]) : values;
  const durable = adapter.durable ? ', durable' : '';
  const row = (workload, label, m, extra = {}) => {
    rows.push({ store: adapter.name, ours: adapter.ours, workload: workload + suffix,
      label: label + suffix, valueSize, opsPerSec: m.opsPerSec, p50Ns: m.p50Ns, p99Ns: m.p99Ns,
      reps: m.reps, ops: m.ops, batch: m.batch, ...extra });
    log(`  ${label}${suffix}: ${fmt(m.opsPerSec)} ops/s`);
  };
  const guarded = async (what, fn) => {
    try { await fn(); } catch (e) {
      rows.push({ store: adapter.name, ours: adapter.ours, workload: what + suffix, label: what + suffix,
        valueSize, error: String(e && e.message || e).split('\n')[0] });
      log(`  ${what}${suffix}: FAILED ${e && e.message}`);
    }
  };
  const budget = (isDurable) => (isDurable ? cfg.durableBudgetMs : cfg.budgetMs);

  // Writes into a new store, keys in random order (inserts first, replacements after n).
  await guarded('write' + durable, async () => {
    const dir = freshDir(base, 'write');
    const h = await adapter.open(dir);
    const m = await measure((i) => h.set(keys[perm[i % n]], values[perm[i % n]]),
      { reps: cfg.reps, budgetMs: budget(adapter.durable), finish: h.finish });
    row('write' + durable, adapter.durable ? 'write (durable, one commit each)' : 'write', m);
    await h.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // Bulk load of all n pairs, each repetition into a new store; the last one stays for reads.
  let h = null;
  let loaded = 0;
  await guarded('bulk load', async () => {
    let dir = null;
    let bytes = 0;
    const m = await measureJob(async () => {
      const deadline = process.hrtime.bigint() + BigInt(cfg.bulkDeadlineMs * 1e6);
      const out = await h.bulk(loadKeys, loadValues, deadline);
      return { ops: out.loaded, stop: out.loaded < n };
    }, {
      reps: cfg.bulkReps,
      before: async () => {
        if (h) { await h.close(); fs.rmSync(dir, { recursive: true, force: true }); }
        dir = freshDir(base, 'load');
        h = await adapter.open(dir);
      },
      after: async (r, out) => {
        if (h.finish) await h.finish();
        loaded = out.ops;
        bytes = diskBytes(dir);
      },
    });
    const note = loaded < n ? `loaded ${num(loaded)} of ${num(n)} pairs within ${num(cfg.bulkDeadlineMs)} ms` : undefined;
    row('bulk load', `bulk load of ${num(n)} pairs`, m, { fileBytes: adapter.file ? bytes : undefined,
      loaded, note, loadMs: m.runs.length ? m.runs[m.runs.length - 1].ns / 1e6 : undefined });
  });
  if (!h || loaded === 0) return;
  // A store loaded pair by pair may get only part of the pairs by the deadline; it is topped up
  // (untimed, within a bound) so that its reads run over the same number of keys as the others'.
  if (adapter.boundedBulk && loaded < n) {
    const until = process.hrtime.bigint() + BigInt(cfg.topUpMs * 1e6);
    const out = await h.bulk(loadKeys.slice(loaded), loadValues.slice(loaded), until);
    loaded += out.loaded;
    log(`  topped up to ${num(loaded)} pairs for the reads`);
  }

  const present = loaded === n ? keys : loadKeys.slice(0, loaded);
  const order = loaded === n ? perm : shuffled(loaded);
  if (h.get(loadKeys[0]) !== loadValues[0]) throw new Error(`${adapter.name}: get after the load returned a wrong value`);

  await guarded('get present', async () => {
    const m = await measure((i) => h.get(present[order[i % loaded]]), { reps: cfg.reps, budgetMs: cfg.budgetMs });
    row('get present', `get, present key (${num(loaded)} keys, random order)`, m);
  });
  if (!suite.full) { await h.close(); return; }

  if (loaded >= HOT_KEYS) {
    await guarded('get hot', async () => {
      const m = await measure((i) => h.get(present[i & (HOT_KEYS - 1)]), { reps: cfg.reps, budgetMs: cfg.budgetMs });
      row('get hot', `get, hot key (${num(HOT_KEYS)} keys in turn)`, m);
    });
  }

  await guarded('get absent', async () => {
    if (h.get(absentKey(0)) !== null) throw new Error('get of an absent key did not return null');
    const m = await measure((i) => h.get(absentKey(order[i % loaded])), { reps: cfg.reps, budgetMs: cfg.budgetMs });
    row('get absent', 'get, absent key', m);
  });

  await guarded('findKeys prefix', async () => {
    const expected = present.filter((k) => k.startsWith(PREFIX)).length;
    const got = (await h.findPrefix(PREFIX)).length;
    if (got !== expected) throw new Error(`prefix search found ${got} keys, expected ${expected}`);
    const m = await measure(() => h.findPrefix(PREFIX), { reps: cfg.reps, budgetMs: cfg.budgetMs });
    row('findKeys prefix', `prefix search "${PREFIX}*" (${num(expected)} of ${num(loaded)} keys)`, m, { matched: expected });
  });

  await guarded('remove' + durable, async () => {
    const m = await measure((i) => h.remove(present[order[i]]),
      { reps: cfg.reps, budgetMs: budget(adapter.durable), maxOps: loaded, finish: h.finish });
    row('remove' + durable, adapter.durable ? 'remove (durable, one commit each)' : 'remove', m);
  });
  await h.close();
}

function fmt(x) {
  if (!Number.isFinite(x)) return String(x);
  return x >= 100 ? Math.round(x).toLocaleString('en-US') : x.toPrecision(3);
}

module.exports = { run, fmt };
