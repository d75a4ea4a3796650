#!/usr/bin/env bash
# Configures and builds the whole project into build/ (or $VELLUMRY_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VELLUMRY_BUILD_DIR:-"$root/build"}
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${VELLUMRY_BUILD_TYPE:-RelWithDebInfo}
cmake --build "$build_dir" --parallel "$(nproc)"
