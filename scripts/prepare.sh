#!/usr/bin/env bash
# Makes a checkout ready to run: system packages, npm packages, then the build with tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ ! -f node_modules/node-api-headers/package.json ]; then
  npm ci --ignore-scripts --no-audit --no-fund
fi
node scripts/build.js --tests
