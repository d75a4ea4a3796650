#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-19 (AddressSanitizer and UndefinedBehavior-
# Sanitizer on every object) and runs each of them for SECONDS, several at a time.
#   ./scripts/fuzz.sh SECONDS [TARGET...]
# Each run starts from its seeds and the corpus it grew before (build-fuzz/corpus/TARGET); a
# crash, leak, sanitizer report or time-out leaves its input in build-fuzz/artifacts/ and fails
# the script. Logs: build-fuzz/logs/TARGET.log.
# With VELLUMRY_FUZZ_LONG=1 the store's fault and model tests then run in their long mode too
# (scripts/fault_soak.sh: every file call failed in turn, many seeds of home changes), from the
# test build in build/ (or $VELLUMRY_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: fuzz.sh SECONDS [TARGET...]}
shift
build_dir=${VELLUMRY_FUZZ_BUILD_DIR:-"$root/build-fuzz"}
jobs=${VELLUMRY_FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}

for tool in clang-19 clang++-19; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (./scripts/setup.sh installs it)" >&2; exit 1; }
done

sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELLUMRY_BUILD_FUZZ=ON -DVELLUMRY_BUILD_TESTS=OFF -DVELLUMRY_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
fi
cmake --build "$build_dir" --target vellumry_fuzzers --parallel "${VELLUMRY_BUILD_JOBS:-$(nproc)}"

bin="$build_dir/fuzz/bin"
if (($# == 0)); then
  set -- $(cd "$bin" && ls *_fuzz)
fi
mkdir -p "$build_dir/logs" "$build_dir/artifacts"

# One target: its grown corpus first (where new inputs go), then its seed folders, read only.
run_target() {
  local target=$1 corpus="$build_dir/corpus/$1"
  mkdir -p "$corpus"
  local seeds=()
  while IFS= read -r seed; do [[ -n "$seed" ]] && seeds+=("$seed"); done < "$bin/$target.seeds"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$bin/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
    -artifact_prefix="$build_dir/artifacts/$target-" -print_final_stats=1 \
    "$corpus" "${seeds[@]}" > "$build_dir/logs/$target.log" 2>&1
}

failed=()
pids=()
names=()
wait_one() {
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then
    echo "fuzz: $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build_dir/logs/$name.log" | grep -o '[0-9]*$' || echo '?') runs, no finding"
  else
    failed+=("$name")
    echo "fuzz: $name FAILED; tail of $build_dir/logs/$name.log:" >&2
    tail -n 40 "$build_dir/logs/$name.log" >&2
  fi
}
for target in "$@"; do
  ((${#pids[@]} >= jobs)) && wait_one
  run_target "$target" &
  pids+=($!)
  names+=("$target")
done
while ((${#pids[@]} > 0)); do wait_one; done

if ((${#failed[@]} > 0)); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi

if [[ ${VELLUMRY_FUZZ_LONG:-0} == 1 ]]; then
  "$root/scripts/fault_soak.sh"
fi
