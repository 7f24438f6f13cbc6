#!/usr/bin/env node
'use strict';
// The package's install step. The prebuilt addons for this platform and architecture are used
// when they load on this machine, which a child process tries (so that a binary that does not
// fit cannot take the installer down); otherwise the addons are built from source. It prints
// which it did. TARNWELL_BUILD_FROM_SOURCE=1 in the environment (or npm's build_from_source
// setting, which other native packages read too) skips the prebuilt binary.
const { spawnSync } = require('child_process');
const path = require('path');
const { ADDONS, prebuilts, platformDir, lacksRe2, RE2_INSTALL } = require('../binding.js');

const root = path.resolve(__dirname, '..');
// To stderr, in order with the build's own messages.
const say = (line) => console.error(`tarnwell: ${line}`);

// Loads the file in a child process and checks that it holds the classes of addon `name`; null
// when it does, else the reason it does not.
function failureToLoad(file, name) {
  const probe = `const m = require(process.argv[1]);
    for (const c of JSON.parse(process.argv[2])) {
      if (typeof m[c] !== 'function') throw new Error('the addon has no class ' + c);
    }`;
  const r = spawnSync(process.execPath, ['-e', probe, file, JSON.stringify(ADDONS[name])],
    { encoding: 'utf8', timeout: 60_000 });
  if (r.status === 0) return null;
  if (r.error) return r.error.message;
  const thrown = (r.stderr || '').split('\n').find((line) => /^\w*Error/.test(line));
  return thrown || (r.signal ? `the child process ended by ${r.signal}` : `exit code ${r.status}`);
}

// `re2Only`: the prebuilt addon failed for want of RE2's shared library alone, which is a far
// smaller install than the build tools.
function fromSource(reason, re2Only = false) {
  say(`${reason}; building the addon from source`);
  const r = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], { cwd: root, stdio: 'inherit' });
  if (r.status !== 0) {
    // npm removes a package whose install step failed: the remedy is to install it again.
    if (re2Only) {
      say(`the build from source failed; the prebuilt addon needs only RE2's shared library: install it as root with\n  ${RE2_INSTALL}\nthen run the install again (npm install)`);
    } else {
      say('the build from source failed; once what it asks for is installed, run the install again (npm install)');
    }
    process.exit(r.status || 1);
  }
  say(`built the addons from source into build/ (${Object.keys(ADDONS).map((n) => `${n}.node`).join(', ')})`);
}

function main() {
  const asked = (name) => /^(true|1)$/i.test(process.env[name] || '');
  if (asked('TARNWELL_BUILD_FROM_SOURCE') || asked('npm_config_build_from_source')) {
    fromSource('a build from source was asked for');
    return;
  }
  // The prebuilt addons serve only together: one that does not load means a build of both.
  const chosen = [];
  const reasons = [];
  for (const name of Object.keys(ADDONS)) {
    const files = prebuilts(name);
    if (files.length === 0) {
      fromSource(`no prebuilt ${name}.node for ${platformDir} in this package`);
      return;
    }
    const fits = files.find((file) => {
      const failure = failureToLoad(file, name);
      if (failure !== null) reasons.push(`${path.relative(root, file)}: ${failure}`);
      return failure === null;
    });
    if (!fits) {
      fromSource(`the prebuilt addon does not load here (${reasons.join('; ')})`, reasons.some(lacksRe2));
      return;
    }
    chosen.push(path.relative(root, fits));
  }
  say(`using the prebuilt addons ${chosen.join(' and ')}`);
}

if (require.main === module) main();

module.exports = { failureToLoad };
