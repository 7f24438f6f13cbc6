#!/usr/bin/env bash
# Makes a checkout ready to run: system packages, npm packages, then the build.
#   bash scripts/prepare.sh addon   only what the addon needs, and the addon (`npm run demo`)
#   bash scripts/prepare.sh         everything, and the build with the tests (`npm test`)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
if [ "$mode" = addon ]; then
  bash scripts/install-deps.sh build
else
  bash scripts/install-deps.sh
fi
# npm packages: installed again when one that package.json names is missing.
if ! node -e '
  const pkg = require("./package.json");
  const names = Object.keys({ ...pkg.dependencies, ...(process.argv[1] === "addon" ? {} : pkg.devDependencies) });
  process.exit(names.every((n) => require("fs").existsSync(`node_modules/${n}/package.json`)) ? 0 : 1);
' "$mode"; then
  if [ "$mode" = addon ]; then
    npm ci --ignore-scripts --omit=dev --no-audit --no-fund
  else
    npm ci --ignore-scripts --no-audit --no-fund
  fi
fi
if [ "$mode" = addon ]; then
  node scripts/build.js
else
  node scripts/build.js --tests
fi
