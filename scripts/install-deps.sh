#!/usr/bin/env bash
# Installs the Debian packages that building (and testing) tarnwell needs, as listed in
# scripts/debian-packages.json:
#   bash scripts/install-deps.sh build   what building the addon needs (`npm run demo`)
#   bash scripts/install-deps.sh         that and the test toolchain (`npm test`, CI)
# Never run by the package's own install step.
set -euo pipefail
cd "$(dirname "$0")/.."

groups='["build","test"]'
if [ "${1:-all}" = build ]; then groups='["build"]'; fi
mapfile -t packages < <(node -e '
  const lists = require("./scripts/debian-packages.json");
  for (const g of JSON.parse(process.argv[1])) for (const p of lists[g]) console.log(p);
' "$groups")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "tarnwell: missing system packages: ${missing[*]}" >&2
  echo "tarnwell: this script installs them on Debian only; install their equivalents by hand." >&2
  exit 1
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "tarnwell: missing system packages: ${missing[*]}" >&2
  echo "tarnwell: run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "tarnwell: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
