#!/usr/bin/env bash
# Installs everything, builds, and starts Vellumry.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build_dir=${VELLUMRY_BUILD_DIR:-"$root/build"}
if [[ -x "$build_dir/vellumry" ]]; then
  exec "$build_dir/vellumry"
fi
echo "Vellumry's headless core is built; the desktop window is not part of this build yet, so there is nothing to start."
