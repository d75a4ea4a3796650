#!/usr/bin/env bash
# Configures and builds the whole project into build/ (or $VELLUMRY_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VELLUMRY_BUILD_DIR:-"$root/build"}

# The interface first: the shell embeds web/dist/ when the program is built.
if [[ -f "$root/web/package.json" ]]; then
  (cd "$root/web" && npm ci --no-audit --no-fund && npm run build)
fi

# The end-to-end journeys' WebDriver client.
if [[ -f "$root/tests/e2e/package.json" ]]; then
  (cd "$root/tests/e2e" && npm ci --no-audit --no-fund)
fi

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${VELLUMRY_BUILD_TYPE:-RelWithDebInfo}
cmake --build "$build_dir" --parallel "${VELLUMRY_BUILD_JOBS:-$(nproc)}"
