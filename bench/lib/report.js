'use strict';
// Turns one run's figures into bench/results/: results.json (raw), results.md (tables),
// ratios.svg (each store's time per operation relative to the best peer).
const fs = require('fs');
const path = require('path');

// Ratios are of time per operation: 2.00× means half the operations per second.
const { median } = require('./measure');
const ratio = (refOpsPerSec, opsPerSec) =>
  refOpsPerSec > 0 && opsPerSec > 0 ? refOpsPerSec / opsPerSec : NaN;

function fmtOps(x) {
  if (!Number.isFinite(x)) return '—';
  if (x >= 1000) return Math.round(x).toLocaleString('en-US');
  return x >= 10 ? x.toFixed(0) : x.toPrecision(3);
}
function fmtNs(ns) {
  if (!Number.isFinite(ns)) return '—';
  if (ns < 1e3) return `${ns.toFixed(0)} ns`;
  if (ns < 1e6) return `${(ns / 1e3).toPrecision(3)} µs`;
  if (ns < 1e9) return `${(ns / 1e6).toPrecision(3)} ms`;
  return `${(ns / 1e9).toPrecision(3)} s`;
}
const fmtX = (x) => (Number.isFinite(x) ? `${x < 10 ? x.toFixed(2) : x.toFixed(1)}×` : '—');
function fmtBytes(b) {
  if (!Number.isFinite(b)) return '—';
  if (b < 1 << 20) return `${(b / 1024).toFixed(0)} KiB`;
  return `${(b / (1 << 20)).toFixed(1)} MiB`;
}
const storeName = (row) => (row.ours ? `**${row.store}**` : row.store);

// The floor under one row, as operations per second, with its name; null when none applies.
function floorOf(row, results) {
  const f = results.floors || {};
  const w = row.workload;
  if (w.includes('durable')) return f.fdatasync ? { ops: f.fdatasync.opsPerSec, name: 'fdatasync' } : null;
  if (row.store === 'Dirty' && /^(get|findKeys)/.test(w) && f.sequentialRead) {
    // Dirty answers from its log: a present key costs half a scan on average, the rest a full one.
    const load = results.rows.find((r) => r.store === 'Dirty' && r.workload.startsWith('bulk load') &&
      r.valueSize === row.valueSize);
    if (!load || !load.fileBytes) return null;
    const share = w.startsWith('get present') ? 0.5 : 1;
    return { ops: (f.sequentialRead.gbPerSec * 1e9) / (load.fileBytes * share), name: 'log read' };
  }
  if (w.startsWith('findKeys prefix')) return f.resultArray ? { ops: f.resultArray.opsPerSec, name: 'result array' } : null;
  if (w.startsWith('get hot')) return f.napiCall ? { ops: f.napiCall.opsPerSec, name: 'hot echo' } : null;
  // Every other row takes its keys in random order among all of them, as the random echo does.
  if (/^(get|write|remove)/.test(w)) {
    return f.napiCallRandom ? { ops: f.napiCallRandom.opsPerSec, name: 'random echo' } : null;
  }
  return null;
}

function annotate(results) {
  const best = new Map();
  for (const row of results.rows) {
    if (row.ours || row.error || !Number.isFinite(row.opsPerSec)) continue;
    const b = best.get(row.workload);
    if (!b || row.opsPerSec > b.opsPerSec) best.set(row.workload, row);
  }
  for (const row of results.rows) {
    if (row.error) continue;
    const b = best.get(row.workload);
    row.bestPeer = b ? b.store : undefined;
    row.xBestPeer = b ? ratio(b.opsPerSec, row.opsPerSec) : NaN;
    const floor = floorOf(row, results);
    row.floor = floor ? floor.name : undefined;
    row.xFloor = floor ? ratio(floor.ops, row.opsPerSec) : NaN;
  }
}

function findRow(results, store, workload) {
  return results.rows.find((r) => r.store === store && r.workload === workload && !r.error);
}

// The figures the stores are held to, each as measured in this run.
function targets(results) {
  const out = [];
  const f = results.floors || {};
  const add = (target, figure, limit, met, note = '') => out.push({ target, figure, limit, met, note });
  // MemoryDB's targets come from its interleaved pairs with their floors when the run has
  // them: floors measured in another process at another moment weigh a busy machine unevenly.
  const limits = { 'get hot': 1.3, 'get present': 2.3, 'get present, wrapped floor': 2, write: 1.5, 'findKeys prefix': 1.3 };
  const memPair = results.memoryPair && results.memoryPair.rows;
  if (memPair && memPair.length) {
    for (const r of memPair) add(`MemoryDB ${r.label}, interleaved in one process`, r.ratio, limits[r.workload]);
  } else {
    const memHot = findRow(results, 'MemoryDB', 'get hot');
    const memGet = findRow(results, 'MemoryDB', 'get present');
    const memSet = findRow(results, 'MemoryDB', 'write');
    if (f.napiCall && memHot) {
      add('MemoryDB.get of a hot key vs the hot echo', ratio(f.napiCall.opsPerSec, memHot.opsPerSec), limits['get hot']);
    }
    if (f.napiCallRandom) {
      if (memGet) add('MemoryDB.get of random keys vs the random echo', ratio(f.napiCallRandom.opsPerSec, memGet.opsPerSec), limits['get present']);
      if (memSet) add('MemoryDB.set of random keys vs the random echo', ratio(f.napiCallRandom.opsPerSec, memSet.opsPerSec), limits.write);
    }
    const memFind = results.patterns && results.patterns.rows &&
      results.patterns.rows.find((r) => r.workload === 'pattern: prefix');
    if (f.resultArray && memFind) {
      add('MemoryDB.findKeys("key:01*") vs building its result array', ratio(f.resultArray.opsPerSec, memFind.opsPerSec), limits['findKeys prefix']);
    }
  }
  const kvSet = findRow(results, 'KeyValueDB', 'write, durable');
  const durablePeers = ['classic-level', 'lmdb'].map((p) => findRow(results, p, 'write, durable')).filter(Boolean);
  if (kvSet && durablePeers.length) {
    const best = durablePeers.reduce((a, b) => (a.opsPerSec >= b.opsPerSec ? a : b));
    const sync = Number.isFinite(kvSet.xFloor) ? `; KeyValueDB: ${fmtX(kvSet.xFloor)} a bare fdatasync` : '';
    add(`KeyValueDB.set (durable, one commit each) vs ${best.store}, the faster durable peer`,
      ratio(best.opsPerSec, kvSet.opsPerSec), 1, undefined, `${best.store}: ${fmtOps(best.opsPerSec)} ops/s${sync}`);
  }
  const kvGet = findRow(results, 'KeyValueDB', 'get present');
  const lmdbGet = findRow(results, 'lmdb', 'get present');
  if (kvGet && lmdbGet) add('KeyValueDB.get, present key vs lmdb', ratio(lmdbGet.opsPerSec, kvGet.opsPerSec), 1);
  const kvFind = findRow(results, 'KeyValueDB', 'findKeys prefix');
  if (f.resultArray && kvFind && kvFind.matched) {
    // Per key, should the store hold fewer keys than the array's.
    const perKey = f.resultArray.count / kvFind.matched;
    add('KeyValueDB.findKeys("key:01*") vs building its result array', ratio(f.resultArray.opsPerSec, kvFind.opsPerSec) * perKey, 1.2,
      undefined, perKey !== 1 ? `per key: ${kvFind.matched.toLocaleString('en-US')} keys matched, the array has ${f.resultArray.count.toLocaleString('en-US')}` : '');
  }
  const nesk = results.neskPair && results.neskPair.rows;
  if (nesk) {
    const neskLimits = { 'load in one transaction': 1.5, getRange: 1.3, count: 1.2 };
    for (const r of nesk) add(`Database (tarnwell/nesk): ${r.label}, interleaved in one process`, r.ratio, neskLimits[r.workload]);
  }
  const sc = results.scale;
  if (sc && sc.rows) {
    const turns = (r) => (r.processes > 1 ? `, ${r.processes} processes of each in turn` : '');
    for (const w of ['get present', 'get absent', 'get hot']) {
      const ours = sc.rows.find((r) => r.store === 'KeyValueDB' && r.workload === w);
      const lmdb = sc.rows.find((r) => r.store === 'lmdb' && r.workload === w);
      if (ours && lmdb) add(`KeyValueDB ${ours.label} vs lmdb over the same keys${turns(ours)}`, ratio(lmdb.opsPerSec, ours.opsPerSec), 1);
    }
    const finds = sc.findPairs || [];
    if (finds.length) {
      const all = finds.flatMap((f) => f.ratios);
      add(`KeyValueDB ${finds[0].label}, interleaved in one process${finds.length > 1 ? ` (${finds.length} processes)` : ''}`,
        median(all), 1.25);
    }
    for (const r of (sc.large || []).filter((x) => x.ours)) {
      const lmdb = sc.large.find((x) => x.store === 'lmdb' && x.workload === r.workload);
      if (lmdb) add(`KeyValueDB ${r.label} vs lmdb${turns(r)}`, ratio(lmdb.opsPerSec, r.opsPerSec), 1.25);
    }
  }
  const pair = results.sqlitePair;
  if (pair && pair.rows) {
    // Against statements kept prepared, as ours are now: get and set are held to it (get, which
    // no disk wait blurs, more tightly). The comparison with preparation per call stays for
    // reference.
    for (const r of pair.rows) {
      const limit = /^get/.test(r.workload) ? 1.05 : /^write/.test(r.workload) ? 1.1 : null;
      if (r.cached && limit) add(`SQLite ${r.label} vs ${pair.cachedPeer}, interleaved in one process`, r.cached.ratio, limit);
    }
    for (const r of pair.rows) {
      if (r.perCall) add(`SQLite ${r.label} vs ${pair.perCallPeer}, interleaved in one process`, r.perCall.ratio, 1.2, undefined, 'for reference');
    }
  }
  const scan = results.dirtyLog && results.dirtyLog.rows &&
    results.dirtyLog.rows.find((r) => r.store === 'Dirty' && r.workload === 'log: get absent');
  if (scan) {
    out.push({ target: `Dirty full scan of a ${results.dirtyLog.records.toLocaleString('en-US')}-record log`, figure: scan.gbPerSec,
      limit: 1, met: scan.gbPerSec >= 1, unit: 'GB/s', note: `page-cache read of the same file: ${scan.floorGbPerSec.toFixed(2)} GB/s` });
  }
  const count = results.patterns && results.patterns.rows &&
    results.patterns.rows.find((r) => r.workload === 'pattern: large count');
  if (count) {
    const ms = count.p50Ns / 1e6;
    out.push({ target: 'MemoryDB.findKeys("a{0,30000}!") over one key of 20,000 bytes', figure: ms,
      limit: 20, met: ms <= 20, unit: 'ms', atMost: true });
  }
  for (const t of out) if (t.met === undefined) t.met = t.figure <= t.limit;
  return out;
}

// One line per store: the figures a reader compares first.
function summary(results) {
  const cols = [
    ['write', (s) => (s.durable ? 'write, durable' : 'write')],
    ['get present', () => 'get present'],
    ['get absent', () => 'get absent'],
    ['prefix search', () => 'findKeys prefix'],
    ['bulk load', () => 'bulk load'],
  ];
  const rows = [];
  for (const [name, s] of Object.entries(results.stores)) {
    if (s.error) continue;
    const cells = cols.map(([, w]) => {
      const r = findRow(results, name, w(s));
      return r ? fmtOps(r.opsPerSec) : '—';
    });
    const load = findRow(results, name, 'bulk load');
    rows.push([s.ours ? `**${name}**` : name, s.durable ? 'yes' : 'no', ...cells,
      s.file ? (load ? fmtBytes(load.fileBytes) : '—') : 'in memory']);
  }
  return { head: ['Store', 'durable writes', 'write ops/s', 'get present ops/s', 'get absent ops/s',
    'prefix search ops/s', 'bulk load pairs/s', 'size on disk'], rows };
}

function markdown(results) {
  const m = results.machine;
  const f = results.floors || {};
  const lines = [];
  const table = (head, rows, textColumns = 1) => {
    lines.push(`| ${head.join(' | ')} |`, `|${head.map((h, i) => (i < textColumns ? '---' : '---:')).join('|')}|`);
    for (const r of rows) lines.push(`| ${r.map((c) => String(c).replace(/\|/g, '\\|')).join(' | ')} |`);
    lines.push('');
  };
  lines.push(`# Benchmark results (${results.config.mode} run)`, '');
  lines.push(`${m.cores} cores (${m.cpu}), ${fmtBytes(m.memoryBytes)} memory, ${m.platform}, Node.js ${m.node}; ${m.date}; ${results.seconds.toFixed(0)} s.`);
  lines.push(`Every figure is the median of ${results.config.reps} time-bounded repetitions (bulk loads: ${results.config.bulkReps}). ` +
    'Ratios are of time per operation (2.00× = half as many operations per second) against the fastest peer of the same workload and against the floor that bounds it. Our classes are in bold.', '');

  lines.push('## Floors', '');
  const fl = [];
  if (f.fdatasync) fl.push(['fdatasync after a 4 KiB write, in the benchmark directory', fmtNs(f.fdatasync.p50Ns), fmtNs(f.fdatasync.p99Ns)]);
  if (f.sequentialRead) fl.push([`sequential read from the page cache (${fmtBytes(f.sequentialRead.bytes)} file)`, `${f.sequentialRead.gbPerSec.toFixed(2)} GB/s`, '']);
  if (f.napiCall) fl.push([`hot echo: a Node-API call taking one string and returning one, over ${f.napiCall.keys || 1024} hot keys`, fmtNs(f.napiCall.p50Ns), fmtNs(f.napiCall.p99Ns)]);
  if (f.napiCallRandom) fl.push([`random echo: the same call over ${f.napiCallRandom.keys.toLocaleString('en-US')} keys in random order`, fmtNs(f.napiCallRandom.p50Ns), fmtNs(f.napiCallRandom.p99Ns)]);
  if (f.resultArray) fl.push([`building an array of ${f.resultArray.count.toLocaleString('en-US')} key strings natively`, fmtNs(f.resultArray.p50Ns), fmtNs(f.resultArray.p99Ns)]);
  if (f.error || f.noopError) fl.push([`floor missing: ${f.error || f.noopError}`, '', '']);
  table(['Floor', 'p50', 'p99'], fl);

  const sum = summary(results);
  lines.push('## Summary', '');
  table(sum.head, sum.rows);

  const tg = targets(results);
  if (tg.length) {
    lines.push('## Targets', '');
    table(['Target', 'Measured', 'Limit', 'Met'], tg.map((t) => [t.target + (t.note ? ` (${t.note})` : ''),
      t.unit ? `${t.figure.toFixed(2)} ${t.unit}` : fmtX(t.figure), t.unit ? `${t.atMost ? '≤' : '≥'} ${t.limit} ${t.unit}` : `≤ ${t.limit}×`, t.met ? 'yes' : 'no']));
  }

  const mem = results.memoryPair;
  if (mem && mem.rows && mem.rows.length) {
    lines.push('## MemoryDB beside the floors of its targets (one process, repetitions interleaved)', '');
    table(['Pair', '**MemoryDB** ops/s', 'floor ops/s', '× floor'],
      mem.rows.map((r) => [r.label, fmtOps(r.oursOpsPerSec), fmtOps(r.floorOpsPerSec), fmtX(r.ratio)]));
  }

  const pair = results.sqlitePair;
  if (pair && pair.rows && pair.rows.length) {
    lines.push('## SQLite and better-sqlite3 side by side (one process, repetitions interleaved)', '');
    lines.push('Each ratio is the median over repetitions of our time per operation divided by the peer\'s. ' +
      'Here the peer runs with SQLite\'s default page cache (2,000 KiB), as our store does, instead of the 16,000 KiB ' +
      'its own build sets, so that the pair compares the bindings rather than the caches.', '');
    table(['Workload', '**SQLite** ops/s', `${pair.cachedPeer} ops/s`, '× it', `${pair.perCallPeer} ops/s`, '× it'],
      pair.rows.map((r) => [r.label, fmtOps(r.oursOpsPerSec), fmtOps(r.cached.opsPerSec), fmtX(r.cached.ratio),
        fmtOps(r.perCall.opsPerSec), fmtX(r.perCall.ratio)]));
  }

  const np = results.neskPair;
  if (np && np.rows && np.rows.length) {
    lines.push('## Database (tarnwell/nesk) beside lmdb (one process, repetitions interleaved)', '');
    lines.push('Each ratio is the median over repetitions of our time divided by the other side\'s. The load goes into a new ' +
      'file each time, on both sides; count() is set against itself on a table a thousandth the size.', '');
    const side = (r, ours) => (r.oursMs !== undefined ? fmtNs((ours ? r.oursMs : r.peerMs) * 1e6)
      : `${fmtOps(ours ? r.oursOpsPerSec : r.otherOpsPerSec)} ops/s`);
    table(['Workload', '**Database**', 'other side', '× it'], np.rows.map((r) => [r.label, side(r, true), side(r, false), fmtX(r.ratio)]));
  } else if (np && np.skipped) {
    lines.push(`Database beside lmdb skipped: ${np.skipped}`, '');
  }

  const sc = results.scale;
  if (sc && (sc.rows || sc.build)) {
    lines.push(`## KeyValueDB and lmdb over ${sc.n.toLocaleString('en-US')} keys`, '');
    lines.push('Each file is built once in the run, in one write transaction with the keys in order (KeyValueDB\'s by ' +
      '`build/kvdb_bulk_load`, which fills a file with the class\'s own engine settings and table), then read by a process ' +
      'of each store in turn, each warmed by one read of every key; a figure is the median over those processes.', '');
    const body = [];
    for (const r of (sc.build && sc.build.rows) || []) {
      body.push([r.label, storeName(r), fmtOps(r.opsPerSec), fmtNs(r.p50Ns * r.ops), '', fmtBytes(r.fileBytes)]);
    }
    for (const r of sc.rows || []) {
      const lmdb = sc.rows.find((x) => x.store === 'lmdb' && x.workload === r.workload);
      body.push([r.label, storeName(r), fmtOps(r.opsPerSec), fmtNs(r.p50Ns), fmtNs(r.p99Ns),
        lmdb && r.store !== 'lmdb' ? `${fmtX(ratio(lmdb.opsPerSec, r.opsPerSec))} lmdb` : '']);
    }
    table(['Workload', 'Store', 'ops/s', 'p50 (a load: its time)', 'p99', '× lmdb / file size'], body, 2);
    if (sc.large && sc.large.length) {
      lines.push('## One large value', '');
      lines.push('Each store and size in a fresh process on a new file: one durable set that grows the file, reads of the value, ' +
        'then durable sets of another value over it once the file holds the space (after untimed overwrites until one leaves the file\'s size unchanged).', '');
      table(['Workload', 'Store', 'time (median)', 'MB/s', 'file size after', '× lmdb'], sc.large.map((r) => {
        const lmdb = sc.large.find((x) => x.store === 'lmdb' && x.workload === r.workload);
        return [r.label, storeName(r), fmtNs(r.p50Ns), (r.valueSize / r.p50Ns * 1e3).toFixed(0), fmtBytes(r.fileBytes),
          lmdb && r.store !== 'lmdb' ? fmtX(ratio(lmdb.opsPerSec, r.opsPerSec)) : ''];
      }), 2);
    }
    for (const e of sc.errors || []) lines.push(`- failed: ${e}`);
    for (const k of sc.skipped || []) lines.push(`- ${k.store} skipped: ${k.reason}`);
    if ((sc.errors || []).length || (sc.skipped || []).length) lines.push('');
  }

  const groups = [];
  for (const row of results.rows) {
    let g = groups.find((x) => x.workload === row.workload);
    if (!g) groups.push((g = { workload: row.workload, rows: [] }));
    g.rows.push(row);
  }
  lines.push(`## Common workloads (string keys like "key:000123"; ${results.config.n.toLocaleString('en-US')} keys of 100-byte values, ${results.config.bigN.toLocaleString('en-US')} of 10,000-byte values)`, '');
  const body = [];
  for (const g of groups) {
    const sorted = [...g.rows].sort((a, b) => (b.opsPerSec || 0) - (a.opsPerSec || 0));
    for (const r of sorted) {
      if (r.error) { body.push([r.label, storeName(r), `failed: ${r.error}`, '', '', '', '']); continue; }
      body.push([r.label + (r.note ? ` (${r.note})` : ''), storeName(r), fmtOps(r.opsPerSec), fmtNs(r.p50Ns), fmtNs(r.p99Ns),
        fmtX(r.xBestPeer), r.floor ? `${fmtX(r.xFloor)} ${r.floor}` : '—']);
    }
  }
  table(['Workload', 'Store', 'ops/s', 'p50', 'p99', '× best peer', '× floor'], body, 2);

  lines.push('## Size on disk and memory', '');
  const sizes = [];
  for (const [name, s] of Object.entries(results.stores)) {
    const loads = results.rows.filter((r) => r.store === name && r.workload.startsWith('bulk load') && !r.error);
    const small = loads.find((r) => r.valueSize === 100);
    const big = loads.find((r) => r.valueSize !== 100);
    const size = (r) => (!r ? '—' : s.file ? fmtBytes(r.fileBytes) + (r.loaded < (r.valueSize === 100 ? results.config.n : results.config.bigN) ? ` (${r.loaded} pairs)` : '') : 'in memory');
    sizes.push([s.ours ? `**${name}**` : name, size(small), size(big), fmtBytes(s.peakRssBytes)]);
  }
  table(['Store', `after loading ${results.config.n.toLocaleString('en-US')} × 100 B`,
    `after loading ${results.config.bigN.toLocaleString('en-US')} × 10 KB`, 'peak RSS of its whole run'], sizes);
  lines.push('Peak RSS is that of the process that ran the store\'s workloads, the suite\'s own arrays of keys and values included (the Map row shows about what those cost).', '');

  const d = results.dirtyLog;
  if (d && d.rows) {
    lines.push(`## Dirty over a log of ${d.records.toLocaleString('en-US')} records (${fmtBytes(d.fileBytes)}, page-cache read ${d.sequentialRead.gbPerSec.toFixed(2)} GB/s)`, '');
    if (d.skipped) lines.push(`Dirty skipped: ${d.skipped}`, '');
    table(['Store', 'Operation', 'ops/s', 'p50', 'p99', 'scan speed'], d.rows.map((r) => [storeName(r), r.label,
      fmtOps(r.opsPerSec), fmtNs(r.p50Ns), fmtNs(r.p99Ns), r.gbPerSec ? `${r.gbPerSec.toFixed(2)} GB/s` : '']), 2);
  }
  const p = results.patterns;
  if (p && p.rows) {
    lines.push('## Key patterns in MemoryDB.findKeys', '');
    table(['Pattern', 'Keys', 'p50', 'p99', 'per key', 'per key byte'], p.rows.map((r) => [r.label.replace(/^findKeys/, ''),
      r.keyLength ? `${r.keys.toLocaleString('en-US')} × ${r.keyLength.toLocaleString('en-US')} B` : r.keys.toLocaleString('en-US'), fmtNs(r.p50Ns), fmtNs(r.p99Ns),
      fmtNs(r.p50Ns / r.keys), r.keyLength ? `${(r.p50Ns / (r.keys * r.keyLength)).toFixed(2)} ns` : '']));
  }
  if (results.skipped.length) {
    lines.push('## Not measured', '');
    for (const s of results.skipped) lines.push(`- ${s.store}: ${s.reason}`);
    lines.push('');
  }
  return lines.join('\n');
}

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// Horizontal bars, one group per workload, on a log scale of the ratio to the best peer.
function svg(results) {
  const groups = [];
  for (const row of results.rows) {
    if (row.error || !Number.isFinite(row.xBestPeer)) continue;
    let g = groups.find((x) => x.workload === row.workload);
    if (!g) groups.push((g = { workload: row.workload, label: row.label, rows: [] }));
    g.rows.push(row);
  }
  const rowH = 16, headH = 22, left = 230, width = 900, plotW = width - left - 90;
  const xs = groups.flatMap((g) => g.rows.map((r) => r.xBestPeer));
  // Past 1000× (a log scan against an in-memory index) the bar stops at the edge; the label
  // still gives the figure.
  const lo = Math.max(0.01, Math.min(0.1, ...xs)), hi = Math.min(1000, Math.max(10, ...xs));
  const lmin = Math.log10(lo), lmax = Math.log10(hi);
  const X = (v) => left + ((Math.log10(v) - lmin) / (lmax - lmin)) * plotW;
  let y = 40;
  const parts = [];
  for (const g of groups) {
    parts.push(`<text x="10" y="${y + 15}" font-weight="bold">${esc(g.label)}</text>`);
    y += headH;
    for (const r of [...g.rows].sort((a, b) => a.xBestPeer - b.xBestPeer)) {
      const x1 = X(1), x2 = X(Math.min(hi, Math.max(lo, r.xBestPeer)));
      const color = r.ours ? '#c0392b' : '#7f8c8d';
      parts.push(`<text x="${left - 6}" y="${y + 12}" text-anchor="end"${r.ours ? ' font-weight="bold"' : ''}>${esc(r.store)}</text>`);
      parts.push(`<rect x="${Math.min(x1, x2).toFixed(1)}" y="${y + 2}" width="${Math.max(1, Math.abs(x2 - x1)).toFixed(1)}" height="${rowH - 4}" fill="${color}"/>`);
      parts.push(`<text x="${(Math.max(x1, x2) + 4).toFixed(1)}" y="${y + 12}">${esc(fmtX(r.xBestPeer))}</text>`);
      y += rowH;
    }
    y += 6;
  }
  const ticks = [];
  for (let e = Math.floor(lmin); e <= Math.ceil(lmax); e++) {
    const v = 10 ** e;
    if (v < lo / 1.001 || v > hi * 1.001) continue;
    ticks.push(`<line x1="${X(v).toFixed(1)}" y1="30" x2="${X(v).toFixed(1)}" y2="${y}" stroke="${v === 1 ? '#000' : '#ddd'}"/>`,
      `<text x="${X(v).toFixed(1)}" y="26" text-anchor="middle">${v >= 1 ? v : v.toFixed(-e)}×</text>`);
  }
  const m = results.machine;
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${y + 10}" font-family="sans-serif" font-size="11">`,
    `<rect width="100%" height="100%" fill="#fff"/>`,
    `<text x="10" y="14">Time per operation relative to the fastest peer (log scale; left of 1× is faster). ${esc(m.cores)} cores, Node.js ${esc(m.node)}, ${esc(results.config.mode)} run.</text>`,
    ...ticks, ...parts, '</svg>', '',
  ].join('\n');
}

function write(results, dir) {
  annotate(results);
  results.targets = targets(results);
  fs.mkdirSync(dir, { recursive: true });
  const files = [path.join(dir, 'results.json'), path.join(dir, 'results.md'), path.join(dir, 'ratios.svg')];
  fs.writeFileSync(files[0], JSON.stringify(results, null, 2) + '\n');
  fs.writeFileSync(files[1], markdown(results) + '\n');
  fs.writeFileSync(files[2], svg(results));
  return files;
}

module.exports = { write, markdown, targets, summary };
