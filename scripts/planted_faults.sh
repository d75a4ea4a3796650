#!/usr/bin/env bash
# Plants each known kind of fault back into a scratch copy of the committed tree, one at a time,
# builds the fault tests (and the few other tests named for a fault), runs them and prints which
# test fails on which fault: the tests must catch every kind they claim to.
#   ./scripts/planted_faults.sh [NAME...]      (no name: every fault of the table)
# The scratch copy lives in $VELLUMRY_PLANTED_DIR (default build/planted/); its build is kept
# between runs, so only what a fault touches is compiled again. The source tree is never changed.
# Prints one line per fault: its name, then "caught by" and the tests that failed (a test binary
# that crashes or hangs counts as red, named with how it ended), or "MISSED". A fault whose plant
# no longer changes its file is said at once and fails the run.
# Exits 1 when a fault was missed, did not apply or did not build.
# ccache is used as the compiler launcher when it is installed (and no launcher is set).
# Each test binary may run for VELLUMRY_PLANTED_TEST_SECONDS (default 1200) before it counts as hung.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${VELLUMRY_PLANTED_DIR:-"$root/build/planted"}
tree="$scratch/tree"
build="$tree/build"
jobs=${VELLUMRY_PLANTED_JOBS:-4}
test_seconds=${VELLUMRY_PLANTED_TEST_SECONDS:-1200}

# name % files % sed expression that plants it % test binaries to build and run (paths below
# build/tests). The expression is applied to each of the files that exists (code that moves
# between files is named by both); it must change at least one, else the fault is reported.
faults=(
  "index replaced on a full disk%src/infrastructure/sqlite/database/database.cpp%s/if (failure == FileFailure::NotOurs) return replace();/if (failure == FileFailure::NotOurs || failure == FileFailure::DiskFull) return replace();/%faults/fault_tests"
  "index replaced on an I/O error%src/infrastructure/sqlite/database/database.cpp%s/if (failure == FileFailure::NotOurs) return replace();/if (failure == FileFailure::NotOurs || failure == FileFailure::Io) return replace();/%faults/fault_tests"
  "I/O error read as damage at the opening%src/infrastructure/sqlite/database/file.cpp%s/^FileFailure classify_file_failure(int result_code, int system_errno, std::string_view message) {\$/&\n  if ((result_code \& 0xff) == SQLITE_IOERR) return FileFailure::NotOurs;/%faults/fault_tests"
  "I/O error read as damage by the check%src/infrastructure/sqlite/database/check.cpp%s/^  return classify_file_failure(result_code, 0) == FileFailure::NotOurs;\$/  return classify_file_failure(result_code, 0) == FileFailure::NotOurs || (result_code \& 0xff) == SQLITE_IOERR;/;s/^  return classify_connection_failure(connection) == FileFailure::NotOurs;\$/  return classify_connection_failure(connection) == FileFailure::NotOurs || (connection.error_code() \& 0xff) == SQLITE_IOERR;/%faults/fault_tests"
  "I/O error reported as permission%src/infrastructure/sqlite/database/file.cpp%/    case EIO:/{n;s/return FileFailure::Io;/return FileFailure::Permission;/}%faults/fault_tests"
  "full disk not said%src/infrastructure/sqlite/database/file.cpp%s/      error = domain::contracts::disk_full(std::move(error));/      (void)0;/%faults/fault_tests"
  "orphan rows left behind (no cascade)%src/infrastructure/sqlite/database/database.cpp%s/PRAGMA foreign_keys = ON/PRAGMA foreign_keys = OFF/%faults/fault_tests"
  "held Codex session loses its messages%src/application/scanning/session_indexing.cpp%s/    case Step::FailedParse:\$/    case Step::FailedParse:\n      (void)search_.remove_session_segments(session.session_id);/%faults/fault_tests application/scanning/application_source_scanning_tests"
  "older kept copies removed%src/infrastructure/sqlite/database/recovery.cpp%0,/^  return kept.filename().string();\$/s//  for (const auto\& entry : fs::directory_iterator(index_path.parent_path())) if (entry.path() != kept \&\& entry.path().filename().string().starts_with(index_path.filename().string() + \".\")) (void)::unlink(entry.path().c_str());\n&/%faults/fault_tests infrastructure/sqlite/infrastructure_sqlite_tests"
  "journal of a full disk refused, not rolled back%src/infrastructure/sqlite/database/database.cpp%s/for (const int mode : {SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE})/for (const int mode : {SQLITE_OPEN_READONLY})/%faults/fault_tests"
  "log not created on a full disk said as other%src/infrastructure/sqlite/database/file.cpp%s/    case ENOSPC:\$/    case 0x7fff:/%faults/fault_tests"
  "failed start shows no dialog%src/startup/setup_application.cpp%s/(void)host.app_handle()->show_message_dialog(start_failure_dialog(language, done.error()));/(void)language;/%faults/fault_tests startup/startup_tests"
  "exit waits behind the task's write of its run%src/application/scanning/task_manager.cpp%1s/^/#include <shared_mutex>\n/;s/^void RunLedger::stop_writes() { exiting_.store(true); }/static std::shared_mutex planted_gate;\nvoid RunLedger::stop_writes() { std::unique_lock lock(planted_gate); exiting_.store(true); }/;s/^  if (ledger_ && ledger_->exiting()) return {};\$/  std::shared_lock planted(planted_gate);\n&/%application/scanning/application_task_manager_tests"
  "catalogue memo keeps a preview changed in the listing's tick%src/application/scanning/catalog_memo.cpp%s/^  if (identity.changed_ns >= settled_before) return;\$/  (void)settled_before;/;s/^  if (!settled_at(preview.identity, listing_started_ns_)) return;\$/  (void)listing_started_ns_;/%application/scanning/application_catalog_reuse_tests"
  "catalogue memo without the whole-second margin%src/application/scanning/catalog_memo.cpp src/application/scanning/file_settling.cpp%s/(whole_seconds ? kWholeSecondMargin : 0)/(whole_seconds ? 0 : 0)/%application/scanning/application_catalog_reuse_tests"
  "a source still there whose read fails loses its rows%src/application/scanning/session_indexing.cpp%s/^    return finish(Step::FailedParse, std::move(parsed.error()));\$/    return finish(Step::Remove);/%application/scanning/application_source_scanning_tests"
  "a source gone before its read keeps its rows%src/application/scanning/session_indexing.cpp%s/^    if (sight(prepared.path).presence == Presence::Gone) return finish(Step::Remove);\$/    (void)0;/%application/scanning/application_source_scanning_tests"
  "a conversation without a transcript keeps its stored title%src/application/scanning/source_scanning.cpp%s/^  if (!listed.session.source_native_id || listed.without_transcript) return false;\$/  if (!listed.session.source_native_id) return false;/%application/scanning/application_source_scanning_tests"
  "the exit waits out the store operation in progress%src/application/scanning/task_manager.cpp%s/^  const contracts::StoreHolderStop stopping;\$/  (void)0;/%application/scanning/application_scan_run_record_tests"
  "an ended run made running again%src/infrastructure/sqlite/repository/processing_runs.cpp%s/if (stored_status && !domain::contracts::is_active(\*stored_status) && domain::contracts::is_active(run.status)) {/if (false) {/%infrastructure/sqlite/infrastructure_sqlite_tests application/scanning/application_task_manager_tests"
  "indexing revision of an unsettled file taken as current%src/application/scanning/source_scanning.cpp%s/^  if (settled_at(snapshot.identity, clock_ns)) return revision;\$/  return revision;/%application/scanning/application_source_scanning_tests"
  "state answers before it is read whole%src/infrastructure/sqlite/database/database.cpp%s/^  if (!opened.state_mended) check_state_at_opening(connection, state_path, opened);\$/  (void)opened.state_mended;/%infrastructure/sqlite/infrastructure_sqlite_tests"
)

selected=("$@")
wanted() {
  [[ ${#selected[@]} -eq 0 ]] && return 0
  local name=$1 s
  for s in "${selected[@]}"; do [[ $name == "$s" ]] && return 0; done
  return 1
}

# A copy of what is committed (with the interface's built files, which the configuration reads).
mkdir -p "$tree"
git -C "$root" archive HEAD | tar -x -C "$tree"
if [[ -d "$root/web/dist" ]]; then mkdir -p "$tree/web" && cp -a "$root/web/dist" "$tree/web/"; fi
# ccache only where it is installed: nothing the set-up installs needs it.
if [[ -z ${CMAKE_CXX_COMPILER_LAUNCHER+set} ]] && command -v ccache > /dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-"$root"} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$scratch/configure.log" 2>&1 ||
    { echo "planted-faults: the scratch copy does not configure; see $scratch/configure.log" >&2; exit 1; }
fi

status=0
results=()
built=()
for entry in "${faults[@]}"; do
  IFS='%' read -r name files expression tests <<< "$entry"
  wanted "$name" || continue
  log="$scratch/$(tr -c 'a-zA-Z0-9\n' '-' <<< "$name").log"
  planted=()
  for file in $files; do
    [[ -f "$tree/$file" ]] || continue
    cp "$tree/$file" "$tree/$file.pristine"
    sed -i -e "$expression" "$tree/$file"
    if cmp -s "$tree/$file" "$tree/$file.pristine"; then
      mv "$tree/$file.pristine" "$tree/$file"
    else
      planted+=("$file")
    fi
  done
  if [[ ${#planted[@]} -eq 0 ]]; then
    echo "planted-faults: \"$name\" does not change $files: its plant no longer matches the code" >&2
    results+=("$name: DID NOT APPLY")
    status=1
    continue
  fi
  targets=()
  for test in $tests; do targets+=("$(basename "$test")"); done
  if ! cmake --build "$build" --parallel "$jobs" --target "${targets[@]}" > "$log" 2>&1; then
    results+=("$name: DOES NOT BUILD (see $log)")
    status=1
  else
    caught=()
    for test in $tests; do
      # Each test binary on its own: the failing tests' names, as GoogleTest lists them, and a
      # binary that crashed or hung (it names no failed test then, or not all) as red too.
      part="$log.$(basename "$test")"
      timeout --kill-after=10 "$test_seconds" "$build/tests/$test" --gtest_brief=1 > "$part" 2>&1
      code=$?
      cat "$part" >> "$log"
      mapfile -t failed < <(grep -E '^\[  FAILED  \] [A-Za-z0-9_/.]+(, where| \(|$)' "$part" | sed -E 's/^\[  FAILED  \] ([^ ,]+).*/\1/' | sort -u)
      rm -f "$part"
      caught+=("${failed[@]}")
      if [[ $code -eq 124 || $code -eq 137 ]]; then
        caught+=("$(basename "$test")(hung)")
      elif [[ $code -gt 128 ]]; then
        caught+=("$(basename "$test")(crashed:signal-$((code - 128)))")
      elif [[ $code -ne 0 && ${#failed[@]} -eq 0 ]]; then
        caught+=("$(basename "$test")(exit-$code)")
      fi
    done
    if [[ ${#caught[@]} -eq 0 ]]; then
      results+=("$name: MISSED")
      status=1
    else
      results+=("$name: caught by ${caught[*]}")
    fi
  fi
  for file in "${planted[@]}"; do
    mv "$tree/$file.pristine" "$tree/$file"
    # As committed again, and newer than what was built from the planted copy.
    touch "$tree/$file"
  done
  built+=("${targets[@]}")
done
# Nothing built from a planted copy is left for the next run (whose copy keeps the commit's
# times, older than those objects).
if [[ ${#built[@]} -gt 0 ]]; then
  cmake --build "$build" --parallel "$jobs" --target $(printf '%s\n' "${built[@]}" | sort -u) > "$scratch/restore.log" 2>&1 ||
    echo "planted-faults: the scratch build does not build as committed; see $scratch/restore.log" >&2
fi

printf '%s\n' "${results[@]}"
exit $status
