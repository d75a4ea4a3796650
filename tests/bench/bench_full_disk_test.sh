#!/bin/sh
# vellumry-bench scan into a data folder on a real small disk (a tmpfs in a mount namespace of
# its own): a scan whose index does not fit exits 1 with the storage error, and once room is
# made the run reads "failed" with that error, never "running"; the index stays whole and
# keeps what was indexed before. Skipped (77) where no mount namespace can be made.
set -u
bench=$1
if [ "${VELLUMRY_PRIVATE_MOUNTS:-}" != 1 ]; then
  unshare -m true 2>/dev/null || { echo "skipped: no mount namespace here"; exit 77; }
  VELLUMRY_PRIVATE_MOUNTS=1 exec unshare -m sh "$0" "$@"
fi
command -v sqlite3 >/dev/null || { echo "skipped: no sqlite3 shell"; exit 77; }
mount --make-rprivate / 2>/dev/null || { echo "skipped: mounts cannot be made private"; exit 77; }
dir=$(mktemp -d)
trap 'umount "$dir/disk" 2>/dev/null; rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir "$dir/disk"
# Room for the first scan: a new index and its log take about 6.5 MB while it is made (its
# pages are 64 KiB), and nothing like the 60 sessions below.
mount -t tmpfs -o size=8m tmpfs "$dir/disk" || { echo "skipped: tmpfs cannot be mounted"; exit 77; }
data="$dir/disk/data"
projects="$dir/home/.claude/projects"

transcript() {  # session id, text
  printf '{"type":"user","sessionId":"%s","uuid":"u1","timestamp":"2025-03-01T10:00:00Z","message":{"role":"user","content":"%s"}}\n' "$1" "$2"
}
mkdir -p "$projects/p1" "$projects/p2"
transcript before "earlier words kept" > "$projects/p1/before.jsonl"
out=$("$bench" scan --home "$dir/home" --data "$data" --no-floors) || fail "the first scan failed: $out"

# The home grows past what the disk can index: text whose trigrams hardly repeat.
i=0
while [ $i -lt 60 ]; do
  transcript "big-$i" "$(head -c 36000 /dev/urandom | base64 -w 0)" > "$projects/p2/big-$i.jsonl"
  i=$((i + 1))
done
out=$("$bench" scan --home "$dir/home" --data "$data" --no-floors)
status=$?
[ "$status" -eq 1 ] || fail "a scan on a full disk exited $status: $out"
echo "$out" | grep -q '"status":"failed"' || echo "$out" | grep -q '"error":"storage\.' ||
  fail "no failed run answered: $out"
echo "$out" | grep -q '"first_error":"storage\.\|"error":"storage\.' || fail "no storage error answered: $out"

# Room is made; the next start records what the full disk kept out of the store.
mount -o remount,size=64m "$dir/disk" || fail "no room could be made"
out=$("$bench" scan --home "$dir/home" --data "$data" --no-floors) || fail "the scan after room was made failed: $out"
index="$data/index.sqlite3"
runs=$(sqlite3 "$index" "SELECT status || ' ' || json_extract(payload_json, '\$.errors[#-1].code') FROM processing_runs ORDER BY updated_at_ms")
echo "$runs" | grep -q 'running' && fail "a run was left running: $runs"
echo "$runs" | grep -q 'task_interrupted' && fail "a run reads as interrupted: $runs"
echo "$runs" | grep -q '^failed storage\.' || fail "no run failed with its storage error: $runs"
ls "$data" | grep -q '^unrecorded-run-' && fail "a note was left behind: $(ls "$data")"
[ "$(sqlite3 "$index" 'PRAGMA integrity_check')" = ok ] || fail "the index is damaged"
sqlite3 "$index" "INSERT INTO search_messages_fts(search_messages_fts) VALUES('integrity-check')" ||
  fail "the full-text index is damaged"
[ "$(sqlite3 "$index" "SELECT count(*) FROM search_messages WHERE body = 'earlier words kept'")" = 1 ] ||
  fail "what was indexed before is gone"
echo ok
