#!/usr/bin/env bash
# The long mode of the fault tests: the store's work with a file call failed at every step
# (not the few steps CI tries), and the store compared with a clean scan over many seeds of
# random home changes.
#   ./scripts/fault_soak.sh [SEEDS] [STEPS]
# SEEDS (default 200) seeds of STEPS (default 40) steps each for the model; every call of every
# operation for the injected faults. Runs the test binary of an existing build
# (VELLUMRY_BUILD_DIR, default build/). Logs: $build/fault-soak/*.log. Fails on any finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VELLUMRY_BUILD_DIR:-"$root/build"}
seeds=${1:-200}
steps=${2:-40}
binary="$build_dir/tests/faults/fault_tests"
[[ -x "$binary" ]] || { echo "fault-soak: $binary is missing (build the tests first)" >&2; exit 1; }
logs="$build_dir/fault-soak"
mkdir -p "$logs"
jobs=${VELLUMRY_SOAK_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}

failed=0
run() {  # NAME FILTER ENV...
  local name=$1 filter=$2
  shift 2
  if env "$@" "$binary" --gtest_filter="$filter" > "$logs/$name.log" 2>&1; then
    echo "fault-soak: $name: no finding"
  else
    echo "fault-soak: $name FAILED; see $logs/$name.log" >&2
    grep -E -A12 'Failure$' "$logs/$name.log" | head -n 60 >&2 || true
    return 1
  fi
}

pids=()
for test in AStart AFirstScan ARescan AFavouriteChange AnExport; do
  run "faults-$test" "InjectedFaults.AtEveryStepOf$test" VELLUMRY_FAULT_STEPS=all &
  pids+=($!)
done
# The model's seeds, split between the jobs.
per_job=$(( (seeds + jobs - 1) / jobs ))
for ((first = 1; first <= seeds; first += per_job)); do
  count=$(( first + per_job - 1 > seeds ? seeds - first + 1 : per_job ))
  run "model-$first" "HomeModel.*" VELLUMRY_MODEL_FIRST_SEED=$first VELLUMRY_MODEL_SEEDS=$count \
    VELLUMRY_MODEL_STEPS=$steps &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
