'use strict';
// Our Dirty store over a long log: every get walks the log from its end, so the newest key is
// found at once, an absent key costs a full scan (reported as GB/s against the page-cache read
// of the same file), and findKeys("*") always reads everything. The dirty package loads the same
// file into memory when it opens, which is the comparison a user would make.
const fs = require('fs');
const path = require('path');
const { measure, measureJob } = require('../lib/measure');
const { num, key, value } = require('../lib/data');
const { sequentialRead } = require('./floors');
const { classOf } = require('../adapters/tarnwell');
const dirtyNpm = require('../adapters/dirty-npm');

// The log is written directly as the store writes it: one compact JSON line {"key":…,"val":…}
// per record (keys and values here are plain ASCII, so no escaping differs).
function writeLog(file, records) {
  const fd = fs.openSync(file, 'w');
  let chunk = [];
  for (let i = 0; i < records; i++) {
    chunk.push(JSON.stringify({ key: key(i), val: value(i, 100) }));
    if (chunk.length === 10_000 || i === records - 1) {
      fs.writeSync(fd, chunk.join('\n') + '\n');
      chunk = [];
    }
  }
  fs.closeSync(fd);
}

async function run(cfg, log) {
  const { cls: Dirty, reason } = classOf('Dirty');
  const out = { records: cfg.dirtyRecords, rows: [] };
  const dir = path.join(cfg.tmp, 'dirty-log');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'big.log');
  writeLog(file, cfg.dirtyRecords);
  out.fileBytes = fs.statSync(file).size;
  const read = await sequentialRead(file, cfg.reps);
  out.sequentialRead = { gbPerSec: read.gbPerSec, p50Ns: read.p50Ns };
  log(`  log of ${num(cfg.dirtyRecords)} records, ${(out.fileBytes / 1e6).toFixed(0)} MB; page-cache read ${read.gbPerSec.toFixed(2)} GB/s`);
  const row = (store, ours, workload, label, m, extra = {}) => {
    out.rows.push({ store, ours, workload, label, opsPerSec: m.opsPerSec, p50Ns: m.p50Ns, p99Ns: m.p99Ns,
      reps: m.reps, ops: m.ops, ...extra });
    log(`  ${store}: ${label}: p50 ${(m.p50Ns / 1e6).toFixed(3)} ms`);
  };

  if (reason) {
    out.skipped = reason;
    log(`  Dirty skipped: ${reason}`);
  } else {
    const db = new Dirty(file);
    const newest = key(cfg.dirtyRecords - 1);
    if (db.get(newest) !== value(cfg.dirtyRecords - 1, 100)) throw new Error('Dirty did not read the log written for it');
    row('Dirty', true, 'log: get newest', 'get of the newest key', await measure(() => db.get(newest),
      { reps: cfg.reps, budgetMs: cfg.budgetMs }));
    if (db.get('absent') !== null) throw new Error('Dirty found an absent key');
    const scan = await measure(() => db.get('absent'), { reps: cfg.reps, budgetMs: cfg.budgetMs, maxOps: cfg.dirtyScans });
    row('Dirty', true, 'log: get absent', 'get of an absent key (full scan)', scan,
      { gbPerSec: out.fileBytes / scan.p50Ns, floorGbPerSec: read.gbPerSec });
    // Each findKeys("*") takes seconds here, so a few whole calls are timed, the first one checked.
    const find = await measureJob((r) => {
      const all = db.findKeys('*').length;
      if (r === 0 && all !== cfg.dirtyRecords) throw new Error(`findKeys("*") found ${all} keys, expected ${cfg.dirtyRecords}`);
      return { ops: 1 };
    }, { reps: cfg.dirtyFindScans });
    row('Dirty', true, 'log: findKeys all', `findKeys("*") (${num(cfg.dirtyRecords)} keys)`, find, { gbPerSec: out.fileBytes / find.p50Ns });
    db.close();
  }

  if (dirtyNpm.available() === true) {
    let h;
    const load = await measureJob(async () => { h = await dirtyNpm.open(dir, file); return { ops: 1 }; },
      { reps: 1, after: async () => {} });
    row('dirty', false, 'log: open', 'open (loads the whole log)', load);
    const newest = key(cfg.dirtyRecords - 1);
    row('dirty', false, 'log: get newest', 'get of the newest key', await measure(() => h.get(newest),
      { reps: cfg.reps, budgetMs: cfg.budgetMs }));
    row('dirty', false, 'log: get absent', 'get of an absent key', await measure(() => h.get('absent'),
      { reps: cfg.reps, budgetMs: cfg.budgetMs }));
    const keysOf = () => { const a = []; h.db.forEach((k) => { a.push(k); }); return a; };
    row('dirty', false, 'log: findKeys all', 'every key (forEach)', await measure(keysOf,
      { reps: cfg.reps, budgetMs: cfg.budgetMs, maxOps: cfg.dirtyScans }));
    await h.close();
  }
  fs.rmSync(dir, { recursive: true, force: true });
  return out;
}

module.exports = { run };
