'use strict';
// Key patterns in MemoryDB.findKeys: a prefix pattern (against the floor of building the result
// array alone), a Unicode class pattern, nested repetitions over long keys, which a
// backtracking matcher would take exponential time on, and a large counted repetition. Time per
// key byte must stay flat as keys grow.
const { measure } = require('../lib/measure');
const { num, key } = require('../lib/data');
const { classOf } = require('../adapters/tarnwell');

async function run(cfg, log) {
  const out = { rows: [] };
  const { cls: MemoryDB, reason } = classOf('MemoryDB');
  if (reason) { out.skipped = reason; return out; }
  const row = (workload, label, m, extra = {}) => {
    out.rows.push({ store: 'MemoryDB', ours: true, workload, label, opsPerSec: m.opsPerSec, p50Ns: m.p50Ns,
      p99Ns: m.p99Ns, reps: m.reps, ops: m.ops, ...extra });
    log(`  ${label}: p50 ${(m.p50Ns / 1e6).toFixed(3)} ms${extra.nsPerByte ? `, ${extra.nsPerByte.toFixed(2)} ns per key byte` : ''}`);
  };

  const db = new MemoryDB();
  for (let i = 0; i < cfg.n; i++) db.set(key(i), 'v');
  const cases = [
    ['pattern: prefix', 'key:01*', cfg.n / 10],
    ['pattern: unicode class', '\\p{L}+:\\p{Nd}1*', cfg.n / 10],
    ['pattern: all', '*', cfg.n],
  ];
  for (const [workload, pattern, expected] of cases) {
    const got = db.findKeys(pattern).length;
    if (got !== expected) throw new Error(`pattern ${pattern} found ${got} keys, expected ${expected}`);
    const m = await measure(() => db.findKeys(pattern), { reps: cfg.reps, budgetMs: cfg.budgetMs });
    row(workload, `findKeys("${pattern}") over ${num(cfg.n)} keys (${num(expected)} match)`, m,
      { keys: cfg.n, matched: expected, nsPerKey: m.p50Ns / cfg.n });
  }
  db.close();

  // Long keys of "a" runs ending in digits: nested repetitions never match them, the case where a
  // backtracking matcher explodes. The same number of key bytes at each length.
  for (const pattern of ['(a+)+b', '(a*)*b', '(a|aa)+b']) {
    for (const length of cfg.longKeyLengths) {
      const count = Math.max(1, Math.floor(cfg.patternBytes / length));
      const long = new MemoryDB();
      const run = 'a'.repeat(length - 8);
      for (let i = 0; i < count; i++) long.set(run + String(i).padStart(8, '0'), 'v');
      if (long.findKeys(pattern).length !== 0) throw new Error(`pattern ${pattern} matched a key it cannot match`);
      const m = await measure(() => long.findKeys(pattern), { reps: cfg.reps, budgetMs: cfg.budgetMs });
      const bytes = count * length;
      row(`pattern: ${pattern}`, `findKeys("${pattern}") over ${num(count)} keys of ${num(length)} bytes`, m,
        { keys: count, keyLength: length, nsPerByte: m.p50Ns / bytes });
      long.close();
    }
  }
  // A large optional count over one long key that it never matches: an unambiguous automaton
  // takes time linear in the key, an ambiguous chain of smaller counts the square of the count.
  const counted = new MemoryDB();
  counted.set('a'.repeat(20000), 'v');
  const countPattern = 'a{0,30000}!';
  if (counted.findKeys(countPattern).length !== 0) throw new Error(`pattern ${countPattern} matched a key it cannot match`);
  const m = await measure(() => counted.findKeys(countPattern), { reps: cfg.reps, budgetMs: cfg.budgetMs });
  row('pattern: large count', `findKeys("${countPattern}") over one key of 20,000 bytes`, m, { keys: 1, keyLength: 20000 });
  counted.close();
  return out;
}

module.exports = { run };
