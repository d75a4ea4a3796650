#!/usr/bin/env bash
# Configures and builds the whole project into build/ (or $VELLUMRY_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VELLUMRY_BUILD_DIR:-"$root/build"}

# A build run as root leaves folders that a build as the user cannot replace; say so before npm or
# CMake fail somewhere inside them.
if [[ $(id -u) -ne 0 ]]; then
  for folder in "$root/web/node_modules" "$root/web/dist" "$root/tests/e2e/node_modules" "$build_dir"; do
    foreign=$(find "$folder" ! -user "$(id -u)" -print -quit 2>/dev/null || true)
    if [[ -n $foreign ]]; then
      echo "build: $foreign belongs to another user, as an earlier build run as root leaves it." >&2
      echo "       Remove what that build made, then run this again as yourself:" >&2
      echo "         sudo rm -rf '$root/web/node_modules' '$root/web/dist' '$root/tests/e2e/node_modules' '$build_dir'" >&2
      exit 1
    fi
  done
fi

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
