'use strict';
// Floors, measured in the same run: what the machine itself charges for the step that bounds
// each workload. A store cannot beat its floor; its ratio to the floor is its own overhead.
const fs = require('fs');
const path = require('path');
const { measure, measureJob } = require('../lib/measure');
const { key, shuffled, HOT_KEYS } = require('../lib/data');

function noopAddon() {
  const file = path.resolve(__dirname, '..', '..', 'build', 'noop.node');
  try { return require(file); } catch (e) { return { error: e.message.split('\n')[0] }; }
}

// The median latency of overwriting 4 KiB in place and waiting for fdatasync: the limit of any
// durable single write in this directory.
async function fdatasyncFloor(cfg) {
  const file = path.join(cfg.tmp, 'fdatasync.bin');
  const fd = fs.openSync(file, 'w+');
  const block = Buffer.alloc(4096, 0x61);
  try {
    fs.writeSync(fd, block, 0, block.length, 0);
    fs.fsyncSync(fd);
    return await measure((i) => {
      block[0] = i & 0xff;
      fs.writeSync(fd, block, 0, block.length, 0);
      fs.fdatasyncSync(fd);
    }, { reps: cfg.reps, budgetMs: cfg.durableBudgetMs });
  } finally {
    fs.closeSync(fd);
    fs.rmSync(file, { force: true });
  }
}

// Reading a file front to back in 1 MiB pieces while it sits in the page cache.
async function sequentialRead(file, reps) {
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.allocUnsafe(1 << 20);
  const size = fs.fstatSync(fd).size;
  const readAll = () => {
    let pos = 0;
    while (pos < size) {
      const got = fs.readSync(fd, buf, 0, buf.length, pos);
      if (got <= 0) break;
      pos += got;
    }
    return pos;
  };
  try {
    readAll(); // into the page cache
    const m = await measureJob(() => ({ ops: 1, bytes: readAll() }), { reps });
    return { bytes: size, gbPerSec: size / m.p50Ns, ...m };
  } finally {
    fs.closeSync(fd);
  }
}

async function pageCacheFloor(cfg) {
  const file = path.join(cfg.tmp, 'sequential.bin');
  const piece = Buffer.alloc(1 << 20, 0x62);
  const fd = fs.openSync(file, 'w');
  for (let written = 0; written < cfg.readFileBytes; written += piece.length) fs.writeSync(fd, piece);
  fs.closeSync(fd);
  try {
    return await sequentialRead(file, cfg.reps);
  } finally {
    fs.rmSync(file, { force: true });
  }
}

async function run(cfg, log) {
  const out = {};
  const sync = await fdatasyncFloor(cfg);
  out.fdatasync = sync;
  log(`  fdatasync of 4 KiB: p50 ${(sync.p50Ns / 1e3).toFixed(1)} µs`);
  const read = await pageCacheFloor(cfg);
  out.sequentialRead = read;
  log(`  sequential read from the page cache: ${read.gbPerSec.toFixed(2)} GB/s`);
  const noop = noopAddon();
  if (noop.error) {
    out.noopError = noop.error;
    log(`  no-op addon missing: ${noop.error}`);
    return out;
  }
  // The same keys, in the same orders, as the stores' hot and random-key rows.
  const keys = Array.from({ length: cfg.n }, (_, i) => key(i));
  const perm = shuffled(cfg.n);
  out.napiCall = await measure((i) => noop.echo(keys[i & (HOT_KEYS - 1)]), { reps: cfg.reps, budgetMs: cfg.budgetMs });
  out.napiCall.keys = HOT_KEYS;
  log(`  Node-API call, one string in and one out, ${HOT_KEYS} hot keys: ${out.napiCall.p50Ns.toFixed(0)} ns`);
  out.napiCallRandom = await measure((i) => noop.echo(keys[perm[i % cfg.n]]), { reps: cfg.reps, budgetMs: cfg.budgetMs });
  out.napiCallRandom.keys = cfg.n;
  log(`  the same call over random keys among ${cfg.n}: ${out.napiCallRandom.p50Ns.toFixed(0)} ns`);
  const count = cfg.n / 10;
  if (noop.strings('key:010000', count).length !== count) throw new Error('strings() built a wrong array');
  out.resultArray = await measure(() => noop.strings('key:010000', count), { reps: cfg.reps, budgetMs: cfg.budgetMs });
  out.resultArray.count = count;
  log(`  building an array of ${count} keys natively: ${(out.resultArray.p50Ns / 1e3).toFixed(0)} µs`);
  return out;
}

module.exports = { run, sequentialRead, noopAddon };
