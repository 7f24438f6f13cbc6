'use strict';
// The typings describe the behaviour: test/types/index.test.ts uses the module as the README
// does and must compile, and its lines marked @ts-expect-error (a "set" record without a
// value, a code the module never throws) must not. Needs the typescript devDependency.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

function tsc() {
  try {
    return require.resolve('typescript/bin/tsc', { paths: [root] });
  } catch (_) {
    return null;
  }
}

test('index.d.ts accepts what works and refuses what fails at run time', (t) => {
  const compiler = tsc();
  if (!compiler) {
    t.skip('typescript is not installed here (npm test installs it in a checkout)');
    return;
  }
  const r = spawnSync(process.execPath, [compiler, '-p', path.join(root, 'test', 'types')], { encoding: 'utf8' });
  assert.equal(r.status, 0, `tsc:\n${r.stdout}${r.stderr}`);
});
