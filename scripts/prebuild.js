#!/usr/bin/env node
'use strict';
// Puts a Release build of the addons for this machine's platform and architecture into
// prebuilds/<platform>-<arch>/, where the package's loader and install step look for it;
// `npm pack` and `npm publish` run it first (prepack) and remove the folder again afterwards
// (postpack: node scripts/prebuild.js --clean), so that a checkout never loads a stale binary.
//   node scripts/prebuild.js [--clean]
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ADDONS, platformDir } = require('../binding.js');
const { failureToLoad } = require('./install.js');

const root = path.resolve(__dirname, '..');
const prebuildsDir = path.join(root, 'prebuilds');

if (process.argv.includes('--clean')) {
  fs.rmSync(prebuildsDir, { recursive: true, force: true });
  process.exit(0);
}

// A binary for a C library other than glibc is tagged with it, as the ecosystem's loaders expect.
function libcTag() {
  if (process.platform !== 'linux') return '';
  const header = process.report.getReport().header;
  return header.glibcVersionRuntime ? '' : '.musl';
}

const buildDir = path.join(root, 'build-prebuild');
const r = spawnSync(process.execPath, [path.join(__dirname, 'build.js'), '--build-dir', buildDir],
  { cwd: root, stdio: 'inherit' });
if (r.status !== 0) process.exit(r.status || 1);

fs.rmSync(prebuildsDir, { recursive: true, force: true });
fs.mkdirSync(path.join(prebuildsDir, platformDir), { recursive: true });
for (const name of Object.keys(ADDONS)) {
  const target = path.join(prebuildsDir, platformDir, `${name}${libcTag()}.node`);
  fs.copyFileSync(path.join(buildDir, `${name}.node`), target);
  // The symbol table serves no one who loads the binary; the exported entry point stays.
  spawnSync('strip', ['--strip-unneeded', target], { stdio: 'inherit' });
  const failure = failureToLoad(target, name);
  if (failure !== null) {
    console.error(`tarnwell: the prebuilt addon ${path.relative(root, target)} does not load: ${failure}`);
    process.exit(1);
  }
  console.log(`tarnwell: prebuilt addon ${path.relative(root, target)} (${fs.statSync(target).size} bytes)`);
}
