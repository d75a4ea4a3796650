#!/usr/bin/env bash
# Runs one end-to-end journey: a fresh home with generated agent sessions, a virtual display and a
# private session bus, the program driven by WebKitWebDriver. The agents' folders must be
# byte-identical afterwards. No real browser ever opens: the desktop's URL opener is a stand-in
# that only writes each address it is given, one a line, to $HOME/opened-addresses.
#   run_journey.sh <vellumry binary> <journey> <artifact dir>
set -uo pipefail
binary=${1:?usage: run_journey.sh <vellumry binary> <journey> <artifact dir>}
journey=${2:?journey name}
artifacts=${3:?artifact dir}
here=$(cd "$(dirname "$0")" && pwd)

if [[ ! -d "$here/node_modules/selenium-webdriver" ]]; then
  echo "FAIL: $here/node_modules is missing; run 'npm ci' in tests/e2e (scripts/build.sh does)"
  exit 1
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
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
extras=$(sed -n '1s|^// home: ||p' "$here/journeys/$journey.mjs")
# shellcheck disable=SC2086 # the extras are words
python3 "$here/make_home.py" "$home" $extras >"$home/fixture.json" || { echo "FAIL: the fixture home was not written"; exit 1; }
agent_sums() { (cd "$home" && find .claude .codex .gemini -type f -print0 | sort -z | xargs -0 sha256sum); }
before=$(agent_sums)

xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- \
  node "$here/run.mjs" "$binary" "$journey" "$home/fixture.json" "$artifacts"
status=$?

if [[ "$(agent_sums)" != "$before" ]]; then
  echo "FAIL: the agents' folders changed during the journey"
  exit 1
fi
exit $status
