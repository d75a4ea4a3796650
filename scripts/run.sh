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
if [[ $(id -u) -eq 0 ]]; then
  # The program reads the agents' folders and keeps its data under the home of whoever runs it.
  echo "run: running as root: Vellumry will read root's agent folders and keep its data under ${HOME:-/root}," >&2
  echo "     and many desktop sessions refuse a window from root. Run this as yourself." >&2
fi
exec "$build_dir/vellumry"
