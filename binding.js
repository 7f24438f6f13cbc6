'use strict';
// Finds the native addon and loads it: a build from source in build/ (made by `npm rebuild`,
// or in a checkout) comes first, then the prebuilt binary that the package ships for this
// platform and architecture in prebuilds/<platform>-<arch>/. When none loads, the error says
// what to run. Every entry point of the package loads the addon through here.
const fs = require('fs');
const path = require('path');

const root = __dirname;
const platformDir = `${process.platform}-${process.arch}`;

// The prebuilt binaries for this platform and architecture, untagged first: tarnwell.node
// (glibc on Linux), then tagged ones such as tarnwell.musl.node. A binary made for another C
// library fails to load, and the next one is tried.
function prebuilts() {
  const dir = path.join(root, 'prebuilds', platformDir);
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch (_) {
    return [];
  }
  return names
    .filter((name) => /^tarnwell(\.[a-z0-9]+)*\.node$/.test(name))
    .sort((a, b) => a.split('.').length - b.split('.').length || (a < b ? -1 : 1))
    .map((name) => path.join(dir, name));
}

// Every file the addon may be loaded from, in the order they are tried.
function candidates() {
  return [path.join(root, 'build', 'tarnwell.node'), ...prebuilts()];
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

// The error for a machine on which no candidate loads: each candidate's reason, then what to do.
function loadError(failures) {
  const lines = [
    `tarnwell: the native addon does not load on this machine (${platformDir}, Node.js ${process.version}).`,
  ];
  for (const f of failures) {
    lines.push(`  ${path.relative(root, f.file)}: ${f.error ? String(f.error.message).split('\n')[0] : 'not built'}`);
  }
  if (prebuilts().length === 0) lines.push(`  prebuilds/${platformDir}/: the package has no prebuilt binary for this platform`);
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

let addon;

function load() {
  if (addon) return addon;
  const failures = [];
  for (const file of candidates()) {
    if (!fs.existsSync(file)) {
      failures.push({ file }); // only build/ is listed whether or not it exists
      continue;
    }
    try {
      addon = require(file);
      return addon;
    } catch (error) {
      failures.push({ file, error });
    }
  }
  throw loadError(failures);
}

module.exports = { load, prebuilts, platformDir, lacksRe2, RE2_INSTALL };
