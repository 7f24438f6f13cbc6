'use strict';
// One part of the suite in a process of its own, so that stores do not share a heap, a page
// cache warm-up or a peak RSS. Usage: node worker.js JOB CONFIG.json OUT.json
const fs = require('fs');

async function main() {
  const [job, cfgFile, outFile] = process.argv.slice(2);
  const cfg = JSON.parse(fs.readFileSync(cfgFile, 'utf8'));
  const log = (line) => process.stderr.write(line + '\n');
  let result;
  if (job === 'floors') {
    result = await require('./workloads/floors').run(cfg, log);
  } else if (job === 'dirty-log') {
    result = await require('./workloads/dirty-log').run(cfg, log);
  } else if (job === 'memory-pair') {
    result = await require('./workloads/memory-pair').run(cfg, log);
  } else if (job === 'sqlite-pair') {
    result = await require('./workloads/sqlite-pair').run(cfg, log);
  } else if (job === 'nesk-pair') {
    result = await require('./workloads/nesk-pair').run(cfg, log);
  } else if (job === 'patterns') {
    result = await require('./workloads/patterns').run(cfg, log);
  } else if (job === 'scale-build') {
    result = await require('./workloads/scale').build(cfg, log);
  } else if (job.startsWith('scale-read:')) {
    result = await require('./workloads/scale').read(cfg, log, job.slice('scale-read:'.length));
  } else if (job.startsWith('large:')) {
    const [, bytes, store] = job.match(/^large:(\d+):(.*)$/);
    result = await require('./workloads/scale').large(cfg, log, store, Number(bytes));
  } else if (job.startsWith('store:')) {
    const name = job.slice('store:'.length);
    const adapter = require('./adapters').find((a) => a.name === name);
    if (!adapter) throw new Error(`no adapter named ${name}`);
    result = { rows: await require('./workloads/stores').run(adapter, cfg, log) };
  } else {
    throw new Error(`unknown job ${job}`);
  }
  result.peakRssBytes = process.resourceUsage().maxRSS * 1024;
  fs.writeFileSync(outFile, JSON.stringify(result));
}

main().then(() => process.exit(0), (e) => {
  process.stderr.write(`${e && e.stack || e}\n`);
  process.exit(1);
});
