#!/usr/bin/env bash
# Runs one end-to-end journey: a fresh home with generated agent sessions, a virtual display and a
# private session bus, the program driven by WebKitWebDriver. The agents' folders must be
# byte-identical afterwards. No real browser ever opens: the desktop's URL opener is a stand-in
# that only writes each address it is given, one a line, to $HOME/opened-addresses.
# A journey is a name under journeys/ or the path of a journey file (benchmarks keep theirs apart).
# With VELLUMRY_E2E_TIME_LIMIT_S, what the test is doing is written out 20 s before that limit,
# counted from the start of this script: the limit ends the test without a word, and making the
# home or starting the display may take most of it on a loaded machine.
#   run_journey.sh <vellumry binary> <journey> <artifact dir>
set -uo pipefail
export VELLUMRY_E2E_STARTED_AT_MS=${VELLUMRY_E2E_STARTED_AT_MS:-$(date +%s%3N)}
binary=${1:?usage: run_journey.sh <vellumry binary> <journey> <artifact dir>}
journey=${2:?journey name}
artifacts=${3:?artifact dir}
here=$(cd "$(dirname "$0")" && pwd)
journey_file=$journey
[[ $journey == */* ]] || journey_file="$here/journeys/$journey.mjs"
journey_name=$(basename "$journey_file" .mjs)

if [[ ! -d "$here/node_modules/selenium-webdriver" ]]; then
  echo "FAIL: $here/node_modules is missing; run 'npm ci' in tests/e2e (scripts/build.sh does)"
  exit 1
fi

home=$(mktemp -d)
watcher=
finish() {
  # Only the watcher started here, by its id.
  [[ -n $watcher ]] && kill "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null
  rm -rf "$home"
}
trap finish EXIT
trap 'exit 143' TERM INT
# Where the test stands, for the note before the limit: this script's steps, then the journey's
# own (run.mjs writes them here too). Whichever writes the note first claims it (noted).
export VELLUMRY_E2E_PHASE_FILE="$home/phase" VELLUMRY_E2E_NOTED_FILE="$home/noted"
step() { printf '%s\n' "$1" >"$VELLUMRY_E2E_PHASE_FILE"; }
step "making the home"
limit_s=${VELLUMRY_E2E_TIME_LIMIT_S:-0}
if (( limit_s > 0 )); then
  (
    # The wait's own sleep goes with the watcher, or it would hold the test's output open.
    sleeper=
    trap '[[ -n $sleeper ]] && kill "$sleeper" 2>/dev/null; exit 0' TERM
    due_ms=$(( VELLUMRY_E2E_STARTED_AT_MS + limit_s * 1000 - 20000 ))
    left_ms=$(( due_ms - $(date +%s%3N) ))
    if (( left_ms > 0 )); then
      sleep "$(( left_ms / 1000 )).$(printf '%03d' $(( left_ms % 1000 )))" &
      sleeper=$!
      wait "$sleeper"
    fi
    if (set -C; : >"$VELLUMRY_E2E_NOTED_FILE") 2>/dev/null; then
      elapsed=$(( ($(date +%s%3N) - VELLUMRY_E2E_STARTED_AT_MS) / 1000 ))
      echo "$journey_name: still running after $elapsed s of the test's $limit_s s while $(cat "$VELLUMRY_E2E_PHASE_FILE" 2>/dev/null)" >&2
    fi
  ) &
  watcher=$!
fi
mkdir -m 700 "$home/runtime"
export NO_AT_BRIDGE=1 HOME="$home" XDG_RUNTIME_DIR="$home/runtime"
export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
export LANG=C.UTF-8 LANGUAGE=en
unset CLAUDE_CONFIG_DIR DISPLAY WAYLAND_DISPLAY VELLUMRY_SMOKE_TEST
mkdir "$home/bin"
cat >"$home/bin/xdg-open" <<'OPENER'
#!/bin/sh
printf '%s\n' "$1" >>"$HOME/opened-addresses"
OPENER
chmod 755 "$home/bin/xdg-open"
export PATH="$home/bin:$PATH"

# A journey that needs more than the common home names the extras in its first line: "// home: a b".
extras=$(sed -n '1s|^// home: ||p' "$journey_file")
# shellcheck disable=SC2086 # the extras are words
python3 "$here/make_home.py" "$home" $extras >"$home/fixture.json" || { echo "FAIL: the fixture home was not written"; exit 1; }
agent_sums() { (cd "$home" && find .claude .codex .gemini -type f -print0 | sort -z | xargs -0 sha256sum); }
before=$(agent_sums)

step "starting the display and the session bus"
xvfb-run -a -s "-noreset -screen 0 1920x1200x24" dbus-run-session -- \
  node "$here/run.mjs" "$binary" "$journey_file" "$home/fixture.json" "$artifacts"
status=$?
step "comparing the agents' folders"

if [[ "$(agent_sums)" != "$before" ]]; then
  echo "FAIL: the agents' folders changed during the journey"
  exit 1
fi
exit $status
