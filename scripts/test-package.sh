#!/usr/bin/env bash
# Installs the package as a user would: packs it (which puts the prebuilt addon in), installs
# the tarball into a fresh app with its install step, then without it (--ignore-scripts), then
# with a build from source, and uses the module each time. Needs the npm registry for the
# package's own dependency.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

npm pack --pack-destination "$work" --silent >/dev/null
tarball=$(ls "$work"/tarnwell-*.tgz)
platform=$(node -p 'process.platform + "-" + process.arch')
contents=$(tar tzf "$tarball")
for addon in tarnwell nesk; do
  grep -qx "package/prebuilds/$platform/$addon.node" <<<"$contents" ||
    { echo "package: no prebuilt $addon.node for $platform in $(basename "$tarball")" >&2; exit 1; }
done

# A tour of the classes of both entry points from the installed package, by require and by import.
cat >"$work/use.js" <<'EOF'
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { SQLite, MemoryDB, Dirty, KeyValueDB } = require('tarnwell');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-use-'));
for (const db of [new SQLite(path.join(dir, 'a.sqlite')), new MemoryDB(), new Dirty(path.join(dir, 'a.log')), new KeyValueDB(path.join(dir, 'a.nesk'))]) {
  db.set('user:1', 'ada');
  assert.equal(db.get('user:1'), 'ada');
  assert.deepEqual(db.findKeys('user:*'), ['user:1']);
  db.close();
}
const { Database } = require('tarnwell/nesk');
const db = new Database(path.join(dir, 'a.nesk'));
assert.equal(db.get('user:1'), 'ada');
db.close();
fs.rmSync(dir, { recursive: true, force: true });
import('tarnwell').then((m) => assert.equal(typeof m.KeyValueDB, 'function'));
import('tarnwell/nesk').then((m) => assert.equal(typeof m.Database, 'function'));
EOF

check() {
  local label=$1 expect=$2
  shift 2
  local app="$work/app-$label"
  mkdir -p "$app"
  (cd "$app" && npm init -y >/dev/null && npm install "$tarball" --no-audit --no-fund --foreground-scripts "$@" >install.log 2>&1) ||
    { cat "$app/install.log" >&2; exit 1; }
  if [ -n "$expect" ] && ! grep -q "$expect" "$app/install.log"; then
    cat "$app/install.log" >&2
    echo "package ($label): the install did not print: $expect" >&2
    exit 1
  fi
  (cd "$app" && cp "$work/use.js" . && node use.js)
  echo "package ($label): installed and used"
}

check prebuilt "tarnwell: using the prebuilt addons prebuilds/$platform/tarnwell.node and prebuilds/$platform/nesk.node"
check no-scripts "" --ignore-scripts
TARNWELL_BUILD_FROM_SOURCE=1 check from-source "tarnwell: built the addons from source into build/"
