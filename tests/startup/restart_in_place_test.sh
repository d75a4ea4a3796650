#!/usr/bin/env bash
# A real restart in a virtual display: a state database of a newer version, the reset answered in
# the native dialogs (Escape on the question, then the confirmation's own button), and the
# program must run again in the same process (exec keeps the PID and the command line) under its
# own name, with a new state database, the index and the scan consent kept, and its window on
# screen. A second run replaces the program's file while the dialogs are open, as an update
# would: the restart runs the image that was running, still under the program's name. The first
# start's WebKit processes stay children of the process across the exec; once they have ended
# they must be collected, not left as zombies.
#   restart_in_place_test.sh <vellumry binary>
set -uo pipefail
binary=${1:?usage: restart_in_place_test.sh <vellumry binary>}
# Every wait below waits on a state; this only bounds how long a broken build takes to fail.
limit=60

if [[ "${2:-}" != "--inside" ]]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -m 700 "$home/runtime"
  export NO_AT_BRIDGE=1 HOME="$home" XDG_RUNTIME_DIR="$home/runtime"
  export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
  # No stored language can be read from a state database without settings: the locale speaks.
  export LANG=C.UTF-8
  unset CLAUDE_CONFIG_DIR DISPLAY WAYLAND_DISPLAY VELLUMRY_SMOKE_TEST VELLUMRY_AUTOMATION LC_ALL LC_MESSAGES
  data="$XDG_DATA_HOME/com.vellumry.desktop"
  # -noreset: the X server must not reset when its last client leaves. Here the program is
  # often the only one, and it leaves at the exec: a server resetting just then refuses the new
  # start's connection (a desktop session has other clients and never resets).
  timeout $((limit * 3)) xvfb-run -a -s "-noreset -screen 0 1280x800x24" dbus-run-session -- "$0" "$binary" --inside "$data" || exit $?
  # A copy of the program under the same name, replaced while its dialogs are open.
  mkdir "$home/copy"
  cp "$binary" "$home/copy/vellumry"
  rm -rf "$data"
  timeout $((limit * 3)) xvfb-run -a -s "-noreset -screen 0 1280x800x24" dbus-run-session -- "$0" "$home/copy/vellumry" --inside "$data" --replace
  exit $?
fi

data=${3:?}
replace=${4:-}
mkdir -p "$data"
python3 - "$data" <<'PY' || { echo "FAIL: the fixture was not written"; exit 1; }
import sqlite3, sys
state = sqlite3.connect(sys.argv[1] + "/state.sqlite3")
state.execute("PRAGMA application_id = 1447841107")
state.execute("PRAGMA user_version = 2")  # a newer version's state database
state.execute("CREATE TABLE kept_by_the_newer_version (x)")
state.commit()
PY
: >"$data/scan-authorized"
fail() { echo "FAIL: $*"; [[ -n "${pid:-}" ]] && kill "$pid" 2>/dev/null; cat "$log" 2>/dev/null; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Waits until `xdotool search` finds a visible window named exactly $1 while the process lives.
window_named() {
  local deadline=$((SECONDS + limit)) found
  while ((SECONDS < deadline)); do
    found=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)
    [[ -n "$found" ]] && { echo "$found"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
children() { ps --ppid "$pid" -o pid= | tr -d ' '; }
# Whether any of the given processes is still a child of the program (running, or ended and not
# collected).
any_still_ours() {
  local child
  for child in "$@"; do
    [[ "$(ps -o ppid= -p "$child" 2>/dev/null | tr -d ' ')" == "$pid" ]] && return 0
  done
  return 1
}
press() {  # keys into window $1, which gets the input focus first
  local window=$1; shift
  xdotool windowfocus --sync "$window" && xdotool key --clearmodifiers "$@"
}

"$binary" --kept-argument "two words" >"$log" 2>&1 &
pid=$!
before=$(printf '%s\n' "$binary" --kept-argument "two words")
index_before=$(stat -c %i "$data/index.sqlite3" 2>/dev/null || echo none)

question=$(window_named "Local state cannot be opened safely") || fail "the question dialog did not appear"
# The hidden window's page is loaded all the same: WebKit's processes run.
deadline=$((SECONDS + limit))
while [[ -z "$(children)" ]] && ((SECONDS < deadline)); do sleep 0.1; done
first_children=$(children)
[[ -n "$first_children" ]] || fail "the first start has no WebKit processes"
press "$question" Escape || fail "could not answer the question"
confirmation=$(window_named "Confirm resetting the local state") || fail "Escape on the question did not lead to the confirmation"
if [[ -n "$replace" ]]; then
  # As an update does: a new file takes the name, the running one is gone.
  cp "$binary" "$binary.new" && mv "$binary.new" "$binary" || fail "could not replace $binary"
fi
# Cancel is the default; Tab moves to the affirmative button, space presses it.
press "$confirmation" Tab space || fail "could not answer the confirmation"

main=$(window_named "Vellumry") || fail "no window of a restarted program (did the process end? status: $(wait "$pid"; echo $?))"
kill -0 "$pid" 2>/dev/null || fail "the process $pid is gone"
after=$(tr '\0' '\n' </proc/$pid/cmdline)
[[ "$after" == "$before" ]] || fail "the command line changed: '$before' became '$after'"
name=$(cat /proc/$pid/comm)
[[ "$name" == "$(basename "$binary")" ]] || fail "the restarted process is named '$name'"
pgrep -x "$(basename "$binary")" | grep -qx "$pid" || fail "pgrep does not find the restarted process by its name"
version=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("PRAGMA user_version").fetchone()[0])' "$data/state.sqlite3" 2>&1)
[[ "$version" == 1 ]] || fail "the restarted program has no new state database (user_version: $version)"
[[ -f "$data/scan-authorized" ]] || fail "the scan consent was deleted"
if [[ "$index_before" != none && "$(stat -c %i "$data/index.sqlite3")" != "$index_before" ]]; then
  fail "the index database was replaced"
fi
grep -q "failed to restart" "$log" && fail "the restart reported a failure"
if xdotool search --onlyvisible --name "^Vellumry is already running\$" >/dev/null 2>&1; then
  fail "the restarted program found the data folder still locked"
fi
# The first start's processes end when the exec closes their connections; each must then be
# collected by the restarted program.
deadline=$((SECONDS + limit))
# shellcheck disable=SC2086
while any_still_ours $first_children && ((SECONDS < deadline)); do sleep 0.1; done
# shellcheck disable=SC2086
if any_still_ours $first_children; then
  fail "the first start's processes are still children of $pid: $(ps -o pid=,stat=,comm= -p "${first_children//$'\n'/,}")"
fi
zombies=$(ps --ppid "$pid" -o pid=,stat=,comm= | awk '$2 ~ /^Z/')
[[ -z "$zombies" ]] || fail "zombie children of $pid: $zombies"
kill "$pid"
wait "$pid"
echo "PASS: process $pid restarted in place${replace:+ after its file was replaced}"
