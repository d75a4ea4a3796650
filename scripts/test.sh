#!/usr/bin/env bash
# Installs everything, builds, and runs every test, then each fuzz target for 10 seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build_dir=${VELLUMRY_BUILD_DIR:-"$root/build"}
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
"$root/scripts/fuzz.sh" "${VELLUMRY_FUZZ_SECONDS:-10}"
