'use strict';
// The package as an installed copy sees it: which addon file the loader takes (a build from
// source before the prebuilt binary, and the next one when one does not load), the error that
// says what to run when none loads, the install step's choice between the prebuilt binaries and
// a build from source, and what the addons link and export. Each case runs in a copy of the
// package's entry points, with this checkout's addons as the binaries that load and a file that
// is not one as the binary that does not.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const built = (name) => path.join(root, 'build', `${name}.node`);
const addon = built('tarnwell');
const platformDir = `${process.platform}-${process.arch}`;

// A copy of the package without any addon, whose build script only leaves a mark (or fails).
function packageCopy(t, { buildFails = false } = {}) {
  const dir = tempDir(t, 'tarnwell-package-');
  for (const name of fs.readdirSync(root)) {
    if (/\.(js|mjs|d\.ts)$/.test(name) || name === 'package.json') fs.copyFileSync(path.join(root, name), path.join(dir, name));
  }
  fs.mkdirSync(path.join(dir, 'scripts'));
  for (const name of ['install.js', 'debian-packages.json']) {
    fs.copyFileSync(path.join(root, 'scripts', name), path.join(dir, 'scripts', name));
  }
  fs.writeFileSync(path.join(dir, 'scripts', 'build.js'),
    `require('fs').writeFileSync(require('path').join(__dirname, 'built'), 'yes');\n${buildFails ? 'process.exit(3);\n' : ''}`);
  return dir;
}

const place = (dir, relative, source) => {
  const file = path.join(dir, relative);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  if (source === null) fs.writeFileSync(file, 'not a shared object\n');
  else fs.copyFileSync(source, file);
  return file;
};
// The addon with RE2's library renamed in its list of needed libraries: a binary that fails to
// load as it does on a machine without that library.
const withoutRe2 = (dir, relative) => {
  const file = place(dir, relative, addon);
  const bytes = fs.readFileSync(file);
  const name = /libre2\.so\.[0-9.]+\0/.exec(bytes.toString('latin1'));
  assert.ok(name, 'the addon names libre2.so');
  bytes.write('libre2.so.'.padEnd(name[0].length - 1, 'x'), name.index, 'latin1');
  fs.writeFileSync(file, bytes);
  return file;
};
const goodBuild = (dir) => place(dir, 'build/tarnwell.node', addon);
const badBuild = (dir) => place(dir, 'build/tarnwell.node', null);
const goodPrebuilt = (dir, name = 'tarnwell') => place(dir, `prebuilds/${platformDir}/${name}.node`, built(name));
const badPrebuilt = (dir) => place(dir, `prebuilds/${platformDir}/tarnwell.node`, null);
// Both addons prebuilt, as a package holds them; `tarnwell` as `arrange` leaves it.
const withPrebuiltNesk = (arrange) => (dir) => [arrange(dir), goodPrebuilt(dir, 'nesk')][0];

// Requires the copy in a child process: the addon file it loaded, or the error it threw.
function requireIn(dir, how = 'require') {
  const script = how === 'import'
    ? `import(${JSON.stringify(path.join(dir, 'index.mjs'))}).then((m) => report(m.MemoryDB), fail);`
    : `try { report(require(${JSON.stringify(dir)}).MemoryDB); } catch (e) { fail(e); }`;
  const r = spawnSync(process.execPath, ['-e', `
    const report = (MemoryDB) => {
      const db = new MemoryDB(); db.set('k', 'v');
      const file = Object.keys(require.cache).find((k) => k.endsWith('.node'));
      console.log(JSON.stringify({ value: db.get('k'), file }));
    };
    const fail = (e) => console.log(JSON.stringify({ error: { message: e.message, code: e.code, isError: e instanceof Error, cause: e.cause && e.cause.message } }));
    ${script}`], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('tarnwell/nesk loads its own addon through the same loader', (t) => {
  const dir = packageCopy(t);
  const expected = goodPrebuilt(dir, 'nesk');
  const r = spawnSync(process.execPath, ['-e', `
    const { Database } = require(${JSON.stringify(path.join(dir, 'nesk.js'))});
    console.log(JSON.stringify({ type: typeof Database, file: Object.keys(require.cache).find((k) => k.endsWith('.node')) }));
  `], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const got = JSON.parse(r.stdout);
  assert.equal(got.type, 'function');
  assert.equal(fs.realpathSync(got.file), fs.realpathSync(expected));
});

test('the loader takes a build from source first, then the prebuilt binary, and passes over one that does not load', async (t) => {
  const cases = [
    ['a build and a prebuilt binary', (d) => [goodBuild(d), goodPrebuilt(d)][0]],
    ['a build only', (d) => goodBuild(d)],
    ['a prebuilt binary only', (d) => goodPrebuilt(d)],
    ['a build that does not load and a prebuilt binary', (d) => [badBuild(d), goodPrebuilt(d)][1]],
    ['a build and a prebuilt binary that does not load', (d) => [badPrebuilt(d), goodBuild(d)][1]],
  ];
  for (const [label, arrange] of cases) {
    await t.test(label, (t) => {
      const dir = packageCopy(t);
      const expected = arrange(dir);
      for (const how of ['require', 'import']) {
        const got = requireIn(dir, how);
        assert.equal(got.value, 'v', `${how}: ${JSON.stringify(got)}`);
        assert.equal(fs.realpathSync(got.file), fs.realpathSync(expected), how);
      }
    });
  }
});

test('when no addon loads, require throws an Error that says what to run', async (t) => {
  await t.test('nothing built and no prebuilt binary', (t) => {
    const { error } = requireIn(packageCopy(t));
    assert.ok(error && error.isError);
    assert.equal(error.code, 'MODULE_NOT_FOUND');
    assert.match(error.message, /^tarnwell: the native addon tarnwell\.node does not load on this machine/);
    assert.match(error.message, /build\/tarnwell\.node: not built/);
    assert.match(error.message, new RegExp(`prebuilds/${platformDir}/: the package has no prebuilt tarnwell\\.node`));
    assert.match(error.message, /\n {2}apt-get update && apt-get install -y cmake g\+\+ make libsqlite3-dev libre2-dev libxxhash-dev\n/);
    assert.match(error.message, /\n {2}npm rebuild tarnwell/);
  });
  await t.test('a prebuilt binary that does not load', (t) => {
    const dir = packageCopy(t);
    badPrebuilt(dir);
    const { error } = requireIn(dir);
    assert.equal(error.code, 'ERR_DLOPEN_FAILED');
    assert.match(error.message, new RegExp(`prebuilds/${platformDir}/tarnwell\\.node: .*(too short|invalid ELF|not a)`));
    assert.match(error.cause, /tarnwell\.node/);
    assert.match(error.message, /npm rebuild tarnwell/);
    assert.doesNotMatch(error.message, /libre2-9/);
  });
  await t.test('a prebuilt binary on a machine without RE2', (t) => {
    const dir = packageCopy(t);
    withoutRe2(dir, `prebuilds/${platformDir}/tarnwell.node`);
    const { error } = requireIn(dir);
    assert.equal(error.code, 'ERR_DLOPEN_FAILED');
    assert.match(error.message, /libre2\.so\.x*: cannot open shared object file/);
    assert.match(error.message, /\n {2}apt-get update && apt-get install -y libre2-9\nor build the addon from source:\n/);
  });
});

// Runs the install step of a copy: its exit status, what it printed, whether it built.
function install(dir, env = {}) {
  const r = spawnSync(process.execPath, [path.join(dir, 'scripts', 'install.js')],
    { cwd: dir, encoding: 'utf8', env: { ...process.env, TARNWELL_BUILD_FROM_SOURCE: '', npm_config_build_from_source: '', ...env } });
  return { status: r.status, output: r.stdout + r.stderr, built: fs.existsSync(path.join(dir, 'scripts', 'built')) };
}

test('the install step uses the prebuilt binaries when they load here and builds from source otherwise', async (t) => {
  const prebuilt = (name) => `prebuilds/${platformDir}/${name}.node`;
  const cases = [
    ['prebuilt binaries that load', withPrebuiltNesk(goodPrebuilt), {}, false,
      new RegExp(`^tarnwell: using the prebuilt addons ${prebuilt('tarnwell')} and ${prebuilt('nesk')}$`, 'm')],
    ['a prebuilt binary that does not load', withPrebuiltNesk(badPrebuilt), {}, true,
      new RegExp(`^tarnwell: the prebuilt addon does not load here \\(${prebuilt('tarnwell')}: .+\\); building the addon from source$`, 'm')],
    ['no prebuilt binary', () => {}, {}, true, new RegExp(`^tarnwell: no prebuilt tarnwell.node for ${platformDir} in this package; building the addon from source$`, 'm')],
    ['one prebuilt binary of two', goodPrebuilt, {}, true, new RegExp(`^tarnwell: no prebuilt nesk.node for ${platformDir} in this package; building the addon from source$`, 'm')],
    ...['TARNWELL_BUILD_FROM_SOURCE', 'npm_config_build_from_source'].map((name) => [`${name}=1`, withPrebuiltNesk(goodPrebuilt), { [name]: '1' }, true,
      /^tarnwell: a build from source was asked for; building the addon from source$/m]),
  ];
  for (const [label, arrange, env, builds, said] of cases) {
    await t.test(label, (t) => {
      const dir = packageCopy(t);
      arrange(dir);
      const r = install(dir, env);
      assert.equal(r.status, 0, r.output);
      assert.equal(r.built, builds, r.output);
      assert.match(r.output, said);
      if (builds) assert.match(r.output, /^tarnwell: built the addons from source into build\/ \(tarnwell\.node, nesk\.node\)$/m);
    });
  }
  await t.test('a build from source that fails fails the install and says what to run', (t) => {
    const dir = packageCopy(t, { buildFails: true });
    const r = install(dir);
    assert.equal(r.status, 3, r.output);
    assert.match(r.output, /once what it asks for is installed, run the install again \(npm install\)$/m);
  });
  await t.test('where only RE2 is missing, the install says so when the build fails too', (t) => {
    const dir = packageCopy(t, { buildFails: true });
    withoutRe2(dir, `prebuilds/${platformDir}/tarnwell.node`);
    const r = install(dir);
    assert.equal(r.status, 3, r.output);
    assert.match(r.output, /needs only RE2's shared library: install it as root with\n {2}apt-get update && apt-get install -y libre2-9\nthen run the install again \(npm install\)$/m);
  });
});

// The dynamic section and symbols of the addon, through binutils (which g++ brings along).
function binutils(tool, args) {
  const r = spawnSync(tool, args, { encoding: 'utf8' });
  return r.error ? null : r.stdout;
}

test('the addons carry their own SQLite and xxHash and export nothing but their entry point', (t) => {
  for (const name of ['tarnwell', 'nesk']) {
    const dynamic = binutils('readelf', ['-d', built(name)]);
    const exported = binutils('nm', ['-D', '--defined-only', built(name)]);
    if (dynamic === null || exported === null) {
      t.skip('readelf or nm is missing');
      return;
    }
    const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
    if (name === 'tarnwell') assert.ok(needed.some((lib) => lib.startsWith('libre2.so')), `${name} needs ${needed}`);
    for (const lib of needed) assert.doesNotMatch(lib, /sqlite|xxhash/, `${name} needs ${needed}`);
    const symbols = exported.split('\n').map((line) => line.trim().split(/\s+/)).filter((f) => f.length === 3 && /[A-Z]/.test(f[1]));
    assert.deepEqual(symbols.map((f) => f[2]), ['napi_register_module_v1'], name);
  }
});
