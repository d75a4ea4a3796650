#!/usr/bin/env bash
# Runs the end-to-end journeys (`ctest -L e2e`) with the machine loaded three times over: busy
# processes at normal priority, three for each core, for as long as the journeys run. A slow
# machine must fail no journey, so this passes exactly when the label passes. Reports the load
# average seen while the journeys ran and how long the label took.
#   e2e_under_load.sh [build dir] [further ctest arguments]
#   e2e_under_load.sh -- COMMAND [ARGUMENTS]   (any command instead, e.g. -- ./scripts/test.sh)
# VELLUMRY_LOAD_PER_CORE sets the busy processes per core (3).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command=()
if [[ ${1:-} == -- ]]; then
  shift
  command=("$@")
  (( ${#command[@]} > 0 )) || { echo "no command after --" >&2; exit 2; }
  build_dir=
else
  build_dir=${1:-${VELLUMRY_BUILD_DIR:-"$root/build"}}
  shift $(( $# > 0 ? 1 : 0 ))
fi
cores=$(nproc)
busy=$(( ${VELLUMRY_LOAD_PER_CORE:-3} * cores ))

if [[ -n "$build_dir" && ! -f "$build_dir/CTestTestfile.cmake" ]]; then
  echo "no build in $build_dir: run scripts/build.sh first" >&2
  exit 2
fi

pids=()
sampler=
samples=$(mktemp)
stop() {
  # Only the processes started here, each by its own id.
  for pid in "${pids[@]}" $sampler; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}" $sampler; do wait "$pid" 2>/dev/null; done
  rm -f "$samples"
}
trap stop EXIT

for (( i = 0; i < busy; i++ )); do
  sh -c 'while :; do :; done' &
  pids+=("$!")
done
# The one-minute load average every 15 s while the journeys run.
( while :; do cut -d' ' -f1 /proc/loadavg >>"$samples"; sleep 15; done ) &
sampler=$!

what="the label"
(( ${#command[@]} > 0 )) && what="'${command[*]}'"
echo "under load: $busy busy processes on $cores cores"
started=$(date +%s)
if (( ${#command[@]} > 0 )); then
  "${command[@]}"
else
  ctest --test-dir "$build_dir" -L e2e --output-on-failure --parallel "$cores" "$@"
fi
status=$?
elapsed=$(( $(date +%s) - started ))
load=$(awk '{ sum += $1; if ($1 > max) max = $1 } END { if (NR) printf "mean %.1f, highest %.1f", sum / NR, max }' "$samples")
echo "under load: $what took ${elapsed} s with $busy busy processes on $cores cores (load average $load); status $status"
exit $status
