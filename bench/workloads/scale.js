'use strict';
// KeyValueDB at scale beside lmdb: point reads over a million keys, and single values of 64 and
// 256 MiB written and read back.
//
// The million-key files are built once per run, each in one write transaction with the keys
// in order: KeyValueDB's through build/kvdb_bulk_load (the class commits every set on its own,
// which would take many minutes), lmdb's through its own transaction. Both are then read in
// processes of their own, taken in turn a few times, each warmed by one read of every key
// before its timed rows. Each large-value process starts on a new file: a set that grows it,
// reads of the value, then sets of a new value over it once the file already holds the space.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { measure, measureJob, median } = require('../lib/measure');
const { num, key, absentKey, value, shuffled, diskBytes, HOT_KEYS } = require('../lib/data');
const { classOf } = require('../adapters/tarnwell');
const { noopAddon } = require('./floors');

const root = path.resolve(__dirname, '..', '..');
const bulkLoader = path.join(root, 'build', 'kvdb_bulk_load');
const MiB = 1 << 20;
const PREFIX = 'key:01';

const dirOf = (cfg, store) => path.join(cfg.tmp, 'scale', store.replace(/[^A-Za-z0-9]+/g, '_'));

function peer(name) {
  const adapter = require('../adapters').find((a) => a.name === name);
  if (!adapter) return { reason: `no adapter named ${name}` };
  const ok = adapter.available();
  return ok === true ? { adapter } : { reason: ok };
}

// The stores of the large-value rows, ours first, by the names their rows carry.
function largeValueStores() {
  const out = [];
  const ours = classOf('KeyValueDB');
  out.push({ name: 'KeyValueDB', ours: true, reason: ours.reason });
  for (const name of ['lmdb', 'better-sqlite3 (cached statements)']) {
    const p = peer(name);
    out.push({ name, ours: false, reason: p.reason });
  }
  return out;
}

// Every pair as its two lengths (32-bit little-endian) and its bytes: the loader's input.
function pairStream(n, valueSize) {
  const parts = [];
  for (let i = 0; i < n; i++) {
    const k = Buffer.from(key(i));
    const v = Buffer.from(value(i, valueSize));
    const sizes = Buffer.allocUnsafe(8);
    sizes.writeUInt32LE(k.length, 0);
    sizes.writeUInt32LE(v.length, 4);
    parts.push(sizes, k, v);
  }
  return Buffer.concat(parts);
}

// Builds both million-key files; the rows say how long each took.
async function build(cfg, log) {
  const n = cfg.scaleN;
  const out = { n, rows: [] };
  const row = (store, ours, m, extra) => {
    out.rows.push({ store, ours, workload: 'bulk load, one transaction', label: `bulk load of ${num(n)} pairs in one transaction`,
      opsPerSec: m.opsPerSec, p50Ns: m.p50Ns, p99Ns: m.p99Ns, reps: m.reps, ops: m.ops, ...extra });
    log(`  ${store}: ${num(n)} pairs in ${(m.p50Ns * n / 1e9).toFixed(1)} s, ${(extra.fileBytes / MiB).toFixed(0)} MiB`);
  };
  const ours = classOf('KeyValueDB');
  if (ours.reason || !fs.existsSync(bulkLoader)) {
    out.skipped = ours.reason || `${path.relative(root, bulkLoader)} is missing`;
    log(`  KeyValueDB skipped: ${out.skipped}`);
  } else {
    const input = pairStream(n, 100);
    const dir = dirOf(cfg, 'KeyValueDB');
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, 'store.nesk');
    const m = await measureJob(() => {
      const r = spawnSync(bulkLoader, [file], { input, maxBuffer: 1 << 20 });
      if (r.status !== 0) throw new Error(`kvdb_bulk_load failed: ${String(r.stderr).trim() || r.signal}`);
      return { ops: JSON.parse(String(r.stdout)).pairs };
    }, { reps: 1 });
    row('KeyValueDB', true, m, { fileBytes: diskBytes(file), loaded: m.last.ops });
  }
  const lmdb = peer('lmdb');
  if (lmdb.reason) {
    out.lmdbSkipped = lmdb.reason;
  } else {
    const keys = Array.from({ length: n }, (_, i) => key(i));
    const values = Array.from({ length: n }, (_, i) => value(i, 100));
    const dir = dirOf(cfg, 'lmdb');
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    const h = await lmdb.adapter.open(dir);
    const m = await measureJob(() => ({ ops: h.bulk(keys, values).loaded }), { reps: 1 });
    await h.close();
    row('lmdb', false, m, { fileBytes: diskBytes(dir), loaded: m.last.ops });
  }
  return out;
}

// One store's reads over its million-key file, in a process of its own.
async function read(cfg, log, store) {
  const n = cfg.scaleN;
  let h;
  if (store === 'KeyValueDB') {
    const { cls, reason } = classOf('KeyValueDB');
    if (reason) return { skipped: reason };
    const db = new cls(path.join(dirOf(cfg, store), 'store.nesk'));
    h = { get: (k) => db.get(k), findKeys: (p) => db.findKeys(p), close: () => db.close() };
  } else {
    const p = peer(store);
    if (p.reason) return { skipped: p.reason };
    h = await p.adapter.open(dirOf(cfg, store));
  }
  const perm = shuffled(n, 777);
  const keys = Array.from({ length: n }, (_, i) => key(i));
  const absent = Array.from({ length: n }, (_, i) => absentKey(i));
  if (h.get(keys[n - 1]) !== value(n - 1, 100)) throw new Error(`${store}: the million-key file does not hold what was loaded`);
  if (h.get(absent[0]) !== null) throw new Error(`${store}: found an absent key`);
  // One read of every key, so that both stores start from their caches filled.
  for (let i = 0; i < n; i++) h.get(keys[perm[i]]);
  const rows = [];
  const opts = { reps: cfg.reps, budgetMs: cfg.budgetMs };
  const row = (workload, label, m) => {
    rows.push({ store, ours: store === 'KeyValueDB', workload, label, opsPerSec: m.opsPerSec, p50Ns: m.p50Ns, p99Ns: m.p99Ns,
      reps: m.reps, ops: m.ops });
    log(`  ${store}: ${label}: ${Math.round(m.opsPerSec).toLocaleString('en-US')} ops/s`);
  };
  row('get present', `get, present key (${num(n)} keys, random order)`, await measure((i) => h.get(keys[perm[i % n]]), opts));
  row('get absent', `get, absent key (${num(n)} keys)`, await measure((i) => h.get(absent[perm[i % n]]), opts));
  row('get hot', `get, hot key (${num(HOT_KEYS)} keys in turn, ${num(n)} in the file)`,
    await measure((i) => h.get(keys[i & (HOT_KEYS - 1)]), opts));
  const out = { rows };
  if (h.findKeys) out.findPair = await findPair(cfg, log, h);
  await h.close();
  return out;
}

// findKeys("key:01*") against building its result array natively, repetitions alternated in
// this one process: the figure is the median of the per-repetition ratios.
async function findPair(cfg, log, h) {
  const noop = noopAddon();
  if (noop.error) return { skipped: noop.error };
  const matched = h.findKeys(PREFIX + '*').length;
  if (matched !== Math.min(10_000, Math.max(0, cfg.scaleN - 10_000))) throw new Error(`findKeys("${PREFIX}*") found ${matched} keys`);
  const rates = [[], []];
  for (let r = 0; r < cfg.reps * 3; r++) {
    for (const k of r % 2 ? [1, 0] : [0, 1]) {
      const op = k === 0 ? () => h.findKeys(PREFIX + '*') : () => noop.strings('key:010000', matched);
      rates[k].push((await measure(op, { reps: 1, budgetMs: cfg.budgetMs / 2, warmupMs: 10 })).opsPerSec);
    }
  }
  const ratios = rates[0].map((ours, r) => rates[1][r] / ours);
  const pair = { label: `findKeys("${PREFIX}*") (${num(matched)} of ${num(cfg.scaleN)} keys) vs building its result array`,
    matched, ratio: median(ratios), ratios, oursOpsPerSec: median(rates[0]), floorOpsPerSec: median(rates[1]) };
  log(`  KeyValueDB: ${pair.label}: ${pair.ratio.toFixed(2)}×`);
  return pair;
}

// A value of `bytes` ASCII bytes made flat before any timing, so that no store pays for
// joining the pieces of a built-up string; `mark` makes each value differ from the last.
function bigValue(bytes, mark) {
  const unit = Buffer.from(`${mark}:` + 'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'.repeat(16));
  const buf = Buffer.allocUnsafe(bytes);
  for (let at = 0; at < bytes; at += unit.length) unit.copy(buf, at, 0, Math.min(unit.length, bytes - at));
  return buf.toString('latin1');
}

// One store and one size in a fresh process, on a new file.
async function large(cfg, log, store, bytes) {
  const dir = path.join(cfg.tmp, 'large', store.replace(/[^A-Za-z0-9]+/g, '_'));
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  let h;
  if (store === 'KeyValueDB') {
    const { cls, reason } = classOf('KeyValueDB');
    if (reason) return { skipped: reason };
    const db = new cls(path.join(dir, 'store.nesk'));
    h = { get: (k) => db.get(k), set: (k, v) => db.set(k, v), close: () => db.close() };
  } else {
    const p = peer(store);
    if (p.reason) return { skipped: p.reason };
    h = await p.adapter.open(dir);
  }
  const size = `${bytes / MiB} MiB`;
  const values = [bigValue(bytes, 0), bigValue(bytes, 1)];
  const rows = [];
  const row = (workload, label, m) => {
    rows.push({ store, ours: store === 'KeyValueDB', workload, label, valueSize: bytes, opsPerSec: m.opsPerSec, p50Ns: m.p50Ns,
      p99Ns: m.p99Ns, reps: m.reps, ops: m.ops, fileBytes: diskBytes(dir) });
    log(`  ${store}: ${label}: ${(m.p50Ns / 1e6).toFixed(0)} ms`);
  };
  row(`set ${size}, new file`, `set of one ${size} value (durable), new file`, await measureJob(() => { h.set('big', values[0]); }, { reps: 1 }));
  const got = h.get('big');
  if (got !== values[0]) throw new Error(`${store}: the ${size} value read back differs`);
  row(`get ${size}`, `get of one ${size} value`, await measureJob(() => { h.get('big'); }, { reps: cfg.largeReps }));
  // Overwrites alternate two values. The first ones grow the file (a copy-on-write store keeps
  // the old value until its commit, and may free its pages only a commit later); untimed
  // overwrites go on until one leaves the file's size as it was (four at most).
  let next = 1;
  for (let grown = true, tries = 0; grown && tries < 4; tries++, next++) {
    const before = diskBytes(dir);
    h.set('big', values[next % 2]);
    grown = diskBytes(dir) !== before;
  }
  row(`set ${size}, space held`, `set of one ${size} value over the last (durable), the file holding the space`,
    await measureJob((r) => { h.set('big', values[(next + r) % 2]); }, { reps: cfg.largeReps }));
  if (h.get('big') !== values[(next + cfg.largeReps - 1) % 2]) throw new Error(`${store}: the overwritten ${size} value reads back wrong`);
  await h.close();
  fs.rmSync(dir, { recursive: true, force: true });
  return { rows };
}

// Rows of several processes of the same store and workload: the median of their medians.
function merge(runs) {
  const groups = new Map();
  for (const run of runs) {
    for (const r of run.rows || []) {
      const k = `${r.store}\u0000${r.workload}`;
      if (!groups.has(k)) groups.set(k, []);
      groups.get(k).push(r);
    }
  }
  return [...groups.values()].map((rs) => ({
    ...rs[0],
    opsPerSec: median(rs.map((r) => r.opsPerSec)),
    p50Ns: median(rs.map((r) => r.p50Ns)),
    p99Ns: median(rs.map((r) => r.p99Ns)),
    processes: rs.length,
    processOpsPerSec: rs.map((r) => r.opsPerSec),
  }));
}

module.exports = { build, read, large, merge, largeValueStores, dirOf };
