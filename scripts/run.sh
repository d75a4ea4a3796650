#!/usr/bin/env bash
# Installs everything, builds, and starts Vellumry.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build_dir=${VELLUMRY_BUILD_DIR:-"$root/build"}
if [[ ! -x "$build_dir/vellumry" ]]; then
  echo "The build left no program at $build_dir/vellumry; see the build output above." >&2
  exit 1
fi
exec "$build_dir/vellumry"
