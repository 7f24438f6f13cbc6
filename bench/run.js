#!/usr/bin/env node
'use strict';
// The benchmark suite: our stores side by side with the embedded stores a Node.js user would
// pick instead, plus the floors the machine sets, in one run on one machine.
//   node bench/run.js [--quick] [--only NAME[,NAME...]] [--save]
//   node bench/run.js --report      (renders the tables and chart again from results.json)
// A run writes results.{md,json,svg} into bench/results/local/<kind of run>/, which git ignores.
// Only a full run given --save writes the committed bench/results/, so that neither trying the
// suite nor a run of a few stores or of the quick settings replaces a full run's figures. The
// peers are bench/'s own dependencies, installed here on the first run so that installing or
// testing the module never pulls them.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const benchDir = __dirname;
const root = path.resolve(benchDir, '..');
const resultsDir = path.join(benchDir, 'results');
const args = process.argv.slice(2);
const quick = args.includes('--quick');
const save = args.includes('--save');
const onlyAt = args.indexOf('--only');
const only = onlyAt >= 0 ? (args[onlyAt + 1] || '').split(',').filter(Boolean) : null;
const partial = quick || only !== null;
// Where this run's figures go: the committed results only for a saved full run.
const outputDir = save && !partial
  ? resultsDir
  : path.join(resultsDir, 'local', only ? `only-${only.join('-').replace(/[^\w.-]+/g, '_')}` : quick ? 'quick' : 'full');

const log = (line) => process.stdout.write(line + '\n');

function installPeers() {
  if (fs.existsSync(path.join(benchDir, 'node_modules'))) return;
  log('Installing the peer stores into bench/node_modules (once; better-sqlite3 compiles from source, a minute or two)...');
  const r = spawnSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: benchDir, stdio: 'inherit' });
  if (r.status !== 0) log('npm ci failed in bench/: peers that did not install are skipped');
}

const config = {
  mode: quick ? 'quick' : 'full',
  reps: quick ? 3 : 5,
  budgetMs: quick ? 40 : 250,
  durableBudgetMs: quick ? 120 : 600,
  bulkReps: quick ? 1 : 3,
  bulkDeadlineMs: quick ? 1000 : 10000,
  topUpMs: quick ? 5000 : 90000,
  n: 100_000,
  bigN: quick ? 2_000 : 10_000,
  dirtyRecords: 1_000_000,
  dirtyScans: quick ? 3 : 7,
  dirtyFindScans: quick ? 1 : 3,
  readFileBytes: (quick ? 64 : 256) << 20,
  patternBytes: (quick ? 2 : 8) << 20,
  longKeyLengths: [100, 1000, 10000],
  scaleN: quick ? 200_000 : 1_000_000,
  scaleRounds: quick ? 1 : 2,
  largeSizes: quick ? [64 << 20] : [64 << 20, 256 << 20],
  largeReps: quick ? 2 : 3,
  tmp: path.join(resultsDir, 'tmp'),
};

function runJob(job, timeoutMs) {
  const cfgFile = path.join(config.tmp, 'config.json');
  const outFile = path.join(config.tmp, 'out.json');
  fs.writeFileSync(cfgFile, JSON.stringify(config));
  fs.rmSync(outFile, { force: true });
  const started = Date.now();
  const r = spawnSync(process.execPath, [path.join(benchDir, 'worker.js'), job, cfgFile, outFile],
    { cwd: root, stdio: ['ignore', 'inherit', 'inherit'], timeout: timeoutMs, killSignal: 'SIGKILL' });
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  if (r.status !== 0 || !fs.existsSync(outFile)) {
    const why = r.error ? r.error.message : r.signal ? `killed by ${r.signal} (time limit ${timeoutMs / 1000} s)` : `exit ${r.status}`;
    log(`  ${job} failed after ${seconds} s: ${why}`);
    return { error: why };
  }
  log(`  (${seconds} s)`);
  return JSON.parse(fs.readFileSync(outFile, 'utf8'));
}

// KeyValueDB and lmdb over a million keys, each file built once and read by processes of each
// store in turn; then single large values, each store and size in a fresh process on a new
// file, the stores in turn.
function runScale(results, timeout) {
  const scale = require('./workloads/scale');
  log(`KeyValueDB and lmdb over ${config.scaleN.toLocaleString('en-US')} keys`);
  const built = runJob('scale-build', timeout);
  const reads = [];
  if (!built.error) {
    for (let round = 0; round < config.scaleRounds; round++) {
      for (const store of ['KeyValueDB', 'lmdb']) {
        log(`${store} reads over ${config.scaleN.toLocaleString('en-US')} keys, process ${round + 1} of ${config.scaleRounds}`);
        reads.push(runJob(`scale-read:${store}`, timeout));
      }
    }
  }
  const large = [];
  const stores = scale.largeValueStores();
  for (const bytes of config.largeSizes) {
    for (let round = 0; round < config.scaleRounds; round++) {
      for (const s of stores) {
        if (s.reason) continue;
        log(`${s.name}: one value of ${bytes >> 20} MiB, process ${round + 1} of ${config.scaleRounds}`);
        large.push(runJob(`large:${bytes}:${s.name}`, timeout));
      }
    }
  }
  results.scale = {
    n: config.scaleN,
    build: built,
    rows: scale.merge(reads),
    findPairs: reads.map((r) => r.findPair).filter((f) => f && !f.skipped),
    large: scale.merge(large),
    skipped: stores.filter((s) => s.reason).map((s) => ({ store: s.name, reason: s.reason })),
    errors: [built, ...reads, ...large].filter((r) => r.error).map((r) => r.error),
  };
  fs.rmSync(path.join(config.tmp, 'scale'), { recursive: true, force: true });
}

function main() {
  if (save && partial) {
    log('--save keeps the figures of full runs only: this run goes to ' + path.relative(root, outputDir));
  }
  if (args.includes('--report')) {
    const results = JSON.parse(fs.readFileSync(path.join(resultsDir, 'results.json'), 'utf8'));
    require('./lib/report').write(results, resultsDir);
    return;
  }
  installPeers();
  if (!fs.existsSync(path.join(root, 'build', 'tarnwell.node'))) {
    log('build/tarnwell.node is missing: run `node scripts/build.js` first (npm run bench does)');
  }
  fs.rmSync(config.tmp, { recursive: true, force: true });
  fs.mkdirSync(config.tmp, { recursive: true });
  const started = Date.now();
  const wanted = (name) => !only || only.some((o) => name.toLowerCase().includes(o.toLowerCase()));
  const results = {
    machine: {
      cores: os.cpus().length,
      cpu: os.cpus()[0] ? os.cpus()[0].model.trim() : 'unknown',
      memoryBytes: os.totalmem(),
      platform: `${os.type()} ${os.release()} ${os.arch()}`,
      node: process.version,
      date: new Date().toISOString(),
    },
    config: { ...config, tmp: undefined },
    floors: {},
    rows: [],
    stores: {},
    skipped: [],
  };
  // A store without a batch call also tops its load up before the reads.
  const timeout = (quick ? 60 : 240) * 1000 + 2 * config.topUpMs;

  log(`Floors (${config.mode} run)`);
  results.floors = runJob('floors', timeout);

  for (const adapter of require('./adapters')) {
    if (!wanted(adapter.name)) continue;
    const ok = adapter.available();
    if (ok !== true) {
      log(`${adapter.name}: skipped, ${ok}`);
      results.skipped.push({ store: adapter.name, reason: ok });
      continue;
    }
    log(adapter.name);
    const out = runJob(`store:${adapter.name}`, timeout);
    results.stores[adapter.name] = { ours: adapter.ours, durable: adapter.durable, file: adapter.file,
      peakRssBytes: out.peakRssBytes, error: out.error };
    for (const row of out.rows || []) results.rows.push(row);
  }
  if (wanted('MemoryDB')) {
    log('MemoryDB beside the floors of its targets, repetitions interleaved');
    results.memoryPair = runJob('memory-pair', timeout);
  }
  if (wanted('SQLite')) {
    log('SQLite and better-sqlite3 side by side, repetitions interleaved');
    results.sqlitePair = runJob('sqlite-pair', timeout);
  }
  if (wanted('Database')) {
    log('Database (tarnwell/nesk) and lmdb side by side, repetitions interleaved');
    results.neskPair = runJob('nesk-pair', timeout);
  }
  if (wanted('Dirty')) {
    log(`Dirty over a log of ${config.dirtyRecords.toLocaleString('en-US')} records`);
    results.dirtyLog = runJob('dirty-log', timeout);
  }
  if (wanted('MemoryDB') || wanted('pattern')) {
    log('Key patterns in MemoryDB.findKeys');
    results.patterns = runJob('patterns', timeout);
  }
  if (wanted('KeyValueDB') || wanted('lmdb') || wanted('scale')) runScale(results, timeout);
  results.seconds = (Date.now() - started) / 1000;
  fs.rmSync(config.tmp, { recursive: true, force: true });

  const report = require('./lib/report');
  const files = report.write(results, outputDir);
  log(`Done in ${results.seconds.toFixed(0)} s: ${files.map((f) => path.relative(root, f)).join(', ')}`);
}

main();
