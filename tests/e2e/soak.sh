#!/usr/bin/env bash
# Repeats the stress journey against one build of the program for a given time, each run in a
# fresh home, and reports how many runs passed. Meant for a sanitizer build, by hand; not a test.
#   soak.sh <vellumry binary> <minutes> [rounds per run]
# For an AddressSanitizer build: ASAN_OPTIONS=detect_leaks=0 (fontconfig and JavaScriptCore keep
# their memory until exit) is set unless given.
set -uo pipefail
binary=${1:?usage: soak.sh <vellumry binary> <minutes> [rounds per run]}
minutes=${2:?minutes}
export VELLUMRY_E2E_STRESS_ROUNDS=${3:-40}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
here=$(cd "$(dirname "$0")" && pwd)
artifacts=$(mktemp -d /tmp/vellumry-soak.XXXXXX)
end=$(( $(date +%s) + minutes * 60 ))
runs=0 passed=0
while (( $(date +%s) < end )); do
  runs=$((runs + 1))
  started=$(date +%s)
  if "$here/run_journey.sh" "$binary" stress "$artifacts/run-$runs" >"$artifacts/run-$runs.log" 2>&1; then
    passed=$((passed + 1))
  fi
  echo "soak: run $runs ($(( $(date +%s) - started )) s): $(tail -1 "$artifacts/run-$runs.log")"
done
echo "soak: $passed of $runs runs passed in $minutes minutes; logs in $artifacts"
[[ $passed -eq $runs ]]
