#!/usr/bin/env node
'use strict';
// Builds the addon with CMake into build/ (or the directory given with --build-dir).
//   node scripts/build.js [--tests] [--build-dir DIR] [--sanitize LIST] [--debug] [--werror] [--no-addon] [--fuzz]
// Needs cmake and a C++ compiler and the -dev packages; it installs nothing itself.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};

const BUILD_PACKAGES = require('./debian-packages.json').build.join(' ');
const DEBIAN_HINT =
  'On Debian, install the build dependencies (as root) with:\n' +
  `  apt-get update && apt-get install -y ${BUILD_PACKAGES}`;

function fail(message) {
  console.error(`tarnwell: ${message}\n${DEBIAN_HINT}`);
  process.exit(1);
}

function napiIncludeDir() {
  try {
    const headers = require('node-api-headers');
    if (headers.include_dir && fs.existsSync(path.join(headers.include_dir, 'node_api.h'))) {
      return headers.include_dir;
    }
  } catch (_) {
    // fall through to the headers that ship with Node.js itself
  }
  const own = path.resolve(path.dirname(process.execPath), '..', 'include', 'node');
  if (fs.existsSync(path.join(own, 'node_api.h'))) return own;
  fail('node_api.h not found: neither the node-api-headers package nor the Node.js include directory has it');
}

// The tools CMake needs before it can say anything useful of its own.
function onPath(command) {
  return spawnSync('sh', ['-c', 'command -v "$0"', command], { stdio: 'ignore' }).status === 0;
}
function checkTools() {
  const tools = [
    ['cmake', 'cmake'],
    ['make', 'make'],
    [process.env.CC || 'cc', 'a C compiler'],
    [process.env.CXX || 'c++', 'a C++ compiler'],
  ];
  const missing = tools.filter(([command]) => !onPath(command.split(' ')[0])).map(([, what]) => what);
  if (missing.length) fail(`${missing.join(', ')} not found`);
}

function run(cmd, cmdArgs) {
  const r = spawnSync(cmd, cmdArgs, { cwd: root, stdio: 'inherit' });
  if (r.error && r.error.code === 'ENOENT') fail(`${cmd} not found`);
  if (r.status !== 0) process.exit(r.status || 1);
}

const buildDir = path.resolve(root, option('--build-dir', 'build'));
const configure = [
  '-S', root, '-B', buildDir,
  `-DCMAKE_BUILD_TYPE=${flag('--debug') ? 'Debug' : 'Release'}`,
  `-DNAPI_INCLUDE_DIR=${napiIncludeDir()}`,
  `-DTARNWELL_BUILD_TESTS=${flag('--tests') ? 'ON' : 'OFF'}`,
  `-DTARNWELL_BUILD_ADDON=${flag('--no-addon') ? 'OFF' : 'ON'}`,
  `-DTARNWELL_SANITIZE=${option('--sanitize', '')}`,
  `-DTARNWELL_WERROR=${flag('--werror') ? 'ON' : 'OFF'}`,
  `-DTARNWELL_BUILD_FUZZERS=${flag('--fuzz') ? 'ON' : 'OFF'}`,
  `-DTARNWELL_DEBIAN_PACKAGES=${BUILD_PACKAGES}`,
];
checkTools();
run('cmake', configure);
// CMake's own variable bounds the jobs on a shared machine.
const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL || String(Math.max(1, Math.min(os.cpus().length, 16)));
run('cmake', ['--build', buildDir, '--parallel', jobs]);
