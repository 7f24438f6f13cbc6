'use strict';
// Finds a native addon of the package and loads it: `tarnwell` (the four store classes) or
// `nesk` (tarnwell/nesk). A build from source in build/ (made by `npm rebuild`, or in a
// checkout) comes first, then the prebuilt binary that the package ships for this platform and
// architecture in prebuilds/<platform>-<arch>/. When none loads, the error says what to run.
// Every entry point of the package loads its addon through here.
const fs = require('fs');
const path = require('path');

const root = __dirname;
const platformDir = `${process.platform}-${process.arch}`;
// Each addon of the package with the classes it exports.
const ADDONS = {
  tarnwell: ['SQLite', 'MemoryDB', 'Dirty', 'KeyValueDB'],
  nesk: ['Database'],
};

// The prebuilt binaries of addon `name` for this platform and architecture, untagged first:
// <name>.node (glibc on Linux), then tagged ones such as <name>.musl.node. A binary made for
// another C library fails to load, and the next one is tried.
function prebuilts(name) {
  const dir = path.join(root, 'prebuilds', platformDir);
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch (_) {
    return [];
  }
  const ours = new RegExp(`^${name}(\\.[a-z0-9]+)*\\.node$`);
  return names
    .filter((file) => ours.test(file))
    .sort((a, b) => a.split('.').length - b.split('.').length || (a < b ? -1 : 1))
    .map((file) => path.join(dir, file));
}

// Every file addon `name` may be loaded from, in the order they are tried.
function candidates(name) {
  return [path.join(root, 'build', `${name}.node`), ...prebuilts(name)];
}

function buildPackages() {
  try {
    return require('./scripts/debian-packages.json').build.join(' ');
  } catch (_) {
    return 'cmake g++ make libsqlite3-dev libre2-dev libxxhash-dev';
  }
}

// Beyond the C and C++ runtimes, the addon needs one shared library at run time: RE2's.
const lacksRe2 = (message) => /libre2\.so/.test(String(message));
const RE2_INSTALL = 'apt-get update && apt-get install -y libre2-9';

// The error for a machine on which no candidate of addon `name` loads: each candidate's reason,
// then what to do.
function loadError(name, failures) {
  const lines = [
    `tarnwell: the native addon ${name}.node does not load on this machine (${platformDir}, Node.js ${process.version}).`,
  ];
  for (const f of failures) {
    lines.push(`  ${path.relative(root, f.file)}: ${f.error ? String(f.error.message).split('\n')[0] : 'not built'}`);
  }
  if (prebuilts(name).length === 0) lines.push(`  prebuilds/${platformDir}/: the package has no prebuilt ${name}.node for this platform`);
  const loadFailures = failures.filter((f) => f.error);
  if (loadFailures.some((f) => lacksRe2(f.error.message))) {
    lines.push('The addon needs the shared library of RE2 (Debian package libre2-9); install it as root with:',
      `  ${RE2_INSTALL}`,
      'or build the addon from source:');
  } else {
    lines.push('To build the addon from source, install the build tools as root, then rebuild it:');
  }
  lines.push(`  apt-get update && apt-get install -y ${buildPackages()}`,
    '  npm rebuild tarnwell        (in a checkout of tarnwell itself: npm run build)');
  const error = new Error(lines.join('\n'));
  error.code = loadFailures.length ? 'ERR_DLOPEN_FAILED' : 'MODULE_NOT_FOUND';
  if (loadFailures.length) error.cause = loadFailures[0].error;
  return error;
}

const loaded = new Map();

function load(name = 'tarnwell') {
  if (loaded.has(name)) return loaded.get(name);
  const failures = [];
  for (const file of candidates(name)) {
    if (!fs.existsSync(file)) {
      failures.push({ file }); // only build/ is listed whether or not it exists
      continue;
    }
    try {
      const addon = require(file);
      loaded.set(name, addon);
      return addon;
    } catch (error) {
      failures.push({ file, error });
    }
  }
  throw loadError(name, failures);
}

module.exports = { ADDONS, load, prebuilts, platformDir, lacksRe2, RE2_INSTALL };
