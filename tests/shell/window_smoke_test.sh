#!/usr/bin/env bash
# Starts the real program in a virtual display with a fresh home directory and waits until the
# page has loaded and answered one command through the bridge (VELLUMRY_SMOKE_TEST=1 makes the
# program exit 0 then, or 1 when nothing succeeds in time).
set -uo pipefail
binary=${1:?usage: window_smoke_test.sh <vellumry binary>}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
export NO_AT_BRIDGE=1 HOME="$home" XDG_RUNTIME_DIR="$home/runtime" VELLUMRY_SMOKE_TEST=1
export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
unset CLAUDE_CONFIG_DIR DISPLAY WAYLAND_DISPLAY

output=$(timeout 45 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$binary" 2>&1)
status=$?
if [[ $status -ne 0 ]]; then
  echo "$output"
  echo "FAIL: vellumry exited with status $status"
  exit 1
fi
if ! grep -q "smoke test: the page's command .* succeeded" <<<"$output"; then
  echo "$output"
  echo "FAIL: no command of the page succeeded"
  exit 1
fi
data_dir="$home/.local/share/com.vellumry.desktop"
for file in state.sqlite3 index.sqlite3; do
  if [[ ! -f "$data_dir/$file" ]]; then
    echo "FAIL: $data_dir/$file was not created"
    exit 1
  fi
done
# The store was closed at exit: each database holds what was written, no log is left holding it.
for file in state.sqlite3 index.sqlite3; do
  if [[ -s "$data_dir/$file-wal" ]]; then
    echo "FAIL: $data_dir/$file-wal still holds $(stat -c %s "$data_dir/$file-wal") bytes after exit"
    exit 1
  fi
done
grep "smoke test:" <<<"$output"
echo "PASS"
