#!/bin/sh
# vellumry-bench must say when it measured nothing or could not read a file, never report an
# empty pass as a success or a failed stat as a size.
set -u
bench=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A file the adapter does not read: an error and exit status 1.
printf 'plain notes, not a transcript\n' > "$dir/notes.txt"
out=$("$bench" parse claude_code "$dir/notes.txt")
status=$?
[ "$status" -eq 1 ] || fail "parse of a non-transcript exited $status: $out"
echo "$out" | grep -q '"error":"not_a_transcript"' || fail "no error named: $out"

# A transcript: parsed, with the memory figures against twice the file plus 64 MiB.
mkdir -p "$dir/home/.claude/projects/p"
printf '{"type":"user","sessionId":"s1","message":{"content":"hello there"}}\n' > "$dir/home/.claude/projects/p/s1.jsonl"
out=$("$bench" parse claude_code "$dir/home/.claude/projects/p/s1.jsonl") || fail "parse failed: $out"
echo "$out" | grep -q '"sessions":1,' || fail "no session: $out"
echo "$out" | grep -q '"within_memory_limit":true' || fail "no memory verdict: $out"

# A source entry whose type cannot be read (a link that loops) is counted, not taken for a
# size of 2^64-1, and does not end the listing of the files after it.
ln -s loop "$dir/home/.claude/projects/p/loop"
ln -s a-loop "$dir/home/.claude/projects/a-loop"
printf '{"type":"user","sessionId":"s2","message":{"content":"second"}}\n' > "$dir/home/.claude/projects/p/s2.jsonl"
out=$("$bench" scan --home "$dir/home" --data "$dir/data" --no-floors) || fail "scan failed: $out"
echo "$out" | grep -q '"files":2,' || fail "files not all listed: $out"
echo "$out" | grep -q '"unreadable_files":2' || fail "unreadable entries not counted: $out"
echo "$out" | grep -q '"largest_file_bytes":18446744073709551615' && fail "a failed stat read as a size: $out"

# The floors of a rescan: the read loop, and the listing walk, which reads both folders and
# stats all four entries (the two transcripts and the two links) without following a link.
out=$("$bench" scan --home "$dir/home" --data "$dir/data") || fail "scan with floors failed: $out"
echo "$out" | grep -q '"case":"incremental"' || fail "the second scan is not the incremental case: $out"
echo "$out" | grep -q '"read_loop_bytes":[1-9]' || fail "the read loop read nothing: $out"
echo "$out" | grep -q '"listing_walk_folders":2,"listing_walk_entries":4,' ||
  fail "the listing walk did not reach every folder and entry: $out"

# A home of a transcript that fails against a baseline home, and a time target: both verdicts
# are printed, and the baseline's scratch folder is gone afterwards.
mkdir -p "$dir/failing/.claude/projects/p"
: > "$dir/failing/.claude/projects/p/empty.jsonl"
out=$("$bench" scan --home "$dir/failing" --data "$dir/failing-data" --no-floors --baseline-home "$dir/home" \
  --seconds-target 600) || fail "scan against a baseline failed: $out"
echo "$out" | grep -q '"errors":1,' || fail "the empty transcript recorded no error: $out"
echo "$out" | grep -q '"baseline":{"status":"succeeded","sessions":2,"errors":0,' || fail "no baseline scan: $out"
echo "$out" | grep -q '"baseline_ratio":[0-9.]*,"baseline_ratio_target":2.000,"within_baseline_ratio_target":' ||
  fail "no baseline verdict: $out"
echo "$out" | grep -q '"seconds_target":600.000,"within_seconds_target":true' || fail "no time verdict: $out"
ls -d "$dir/failing-data/baseline-scan"* >/dev/null 2>&1 && fail "the baseline's folder was left behind"

# The scan times the check of both databases that every start runs, and says whether a start
# runs the full-text check: the first time it has never passed, the next time it is not due.
echo "$out" | grep -q '"integrity_check":{"index_bytes":[0-9]*,"state_integrity_check_seconds":[0-9.]*,"index_integrity_check_seconds":[0-9.]*,"full_text_check_seconds":[0-9.]*,"full_text_due":"never_passed","full_text_last_passed_at_ms":null,"start_check_seconds_with_full_text":[0-9.]*,"start_check_seconds_without_full_text":[0-9.]*,"total_seconds":[0-9.]*,"writes":{"wchar":[0-9]*,"write_bytes":[0-9]*},"state":"sound","index":"sound","full_text":"sound"}' ||
  fail "no check times: $out"
out=$("$bench" scan --home "$dir/failing" --data "$dir/failing-data" --no-floors) || fail "second scan failed: $out"
echo "$out" | grep -q '"full_text_due":"not_due","full_text_last_passed_at_ms":[0-9]*,' ||
  fail "the full-text check was due again: $out"
# Not due, it is not run, as at a start; asked for, it is run and timed anyway.
echo "$out" | grep -q '"full_text":"unchecked"}' || fail "the full-text check ran though not due: $out"
out=$("$bench" scan --home "$dir/failing" --data "$dir/failing-data" --no-floors --full-text-check) ||
  fail "scan with the full-text check failed: $out"
echo "$out" | grep -q '"full_text_due":"not_due",.*"full_text":"sound"}' || fail "the full-text check asked for did not run: $out"

# Commands that fill a fresh store refuse a folder that holds one, and leave it as it was.
for command in "recent-runs $dir/failing-data 1 1" "store-load --data $dir/failing-data --sessions 1 --messages 1"; do
  before=$(cd "$dir/failing-data" && ls -l; cat state.sqlite3 index.sqlite3 | cksum)
  out=$($bench $command 2>&1)
  status=$?
  [ "$status" -eq 2 ] || fail "$command on a data folder exited $status: $out"
  echo "$out" | grep -q "state.sqlite3 exists" || fail "$command did not say why: $out"
  after=$(cd "$dir/failing-data" && ls -l; cat state.sqlite3 index.sqlite3 | cksum)
  [ "$before" = "$after" ] || fail "$command changed the data folder"
done
out=$("$bench" recent-runs "$dir/new-runs" 2 10) || fail "recent-runs in a new folder failed: $out"
echo "$out" | grep -q '"bench":"recent-runs","runs":2,' || fail "recent-runs measured nothing: $out"
out=$("$bench" store-load --data "$dir/new-load" --sessions 2 --messages 2) || fail "store-load in a new folder failed: $out"
echo "$out" | grep -q '"sessions":2,' || fail "store-load measured nothing: $out"

# Something at the index's path that is no file (a FIFO, on which an open waits for a writer
# that never comes) is what the store replaces: the bench neither waits on it nor counts it as
# indexed sessions, and the scan is a first one.
mkdir -p "$dir/fifo-data"
mkfifo "$dir/fifo-data/index.sqlite3"
out=$(timeout 120 "$bench" scan --home "$dir/home" --data "$dir/fifo-data" --no-floors)
status=$?
[ "$status" -eq 0 ] || fail "a scan over a FIFO named index.sqlite3 exited $status: $out"
echo "$out" | grep -q '"indexed_sessions":2,' || fail "the scan over a FIFO indexed nothing: $out"
[ -f "$dir/fifo-data/index.sqlite3" ] || fail "the FIFO was not replaced by an index"

# One instance per data folder: a second run on a locked folder is refused.
exec 9>"$dir/data/vellumry.lock"
if command -v flock >/dev/null; then
  flock -n 9 || fail "could not take the lock"
  out=$("$bench" scan --home "$dir/home" --data "$dir/data" --no-floors)
  status=$?
  [ "$status" -eq 1 ] || fail "a scan on a locked data folder exited $status: $out"
  echo "$out" | grep -q '"error":"storage.data_folder_in_use"' || fail "no in-use error: $out"
fi
echo ok
