#!/usr/bin/env bash
# A start that cannot make its data folder (a file stands where the folder must be)
# shows the reason in a native dialog before it ends, in a virtual display: the dialog appears,
# names the error, and once it is closed the program ends with status 101 and the same line on
# standard error.
set -uo pipefail
binary=${1:?usage: start_failure_dialog_test.sh <vellumry binary>}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
mkdir -p "$home/.local/share"
printf 'not a folder' > "$home/.local/share/com.vellumry.desktop"
export NO_AT_BRIDGE=1 HOME="$home" XDG_RUNTIME_DIR="$home/runtime" LANG=C.UTF-8
export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
unset CLAUDE_CONFIG_DIR DISPLAY WAYLAND_DISPLAY VELLUMRY_SMOKE_TEST

# Inside the display: start the program, wait until its dialog is there (xdotool's own wait on
# the display, bounded), close it, and report what was seen.
inner=$(cat <<'INNER'
"$1" > "$HOME/out.txt" 2>&1 &
program=$!
window=$(timeout 40 xdotool search --sync --name "Vellumry could not start" 2>/dev/null | head -n 1)
if [[ -z "$window" ]]; then
  echo "no dialog appeared (the program is $(kill -0 "$program" 2>/dev/null && echo still running || echo gone))"
  kill "$program" 2>/dev/null
  wait "$program"
  exit 2
fi
echo "dialog: $(xdotool getwindowname "$window")"
xdotool windowfocus --sync "$window" key Escape
wait "$program"
echo "status: $?"
INNER
)
output=$(timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c "$inner" inner "$binary" 2>&1)
result=$?
stderr_text=$(cat "$home/out.txt" 2>/dev/null)
if [[ $result -ne 0 ]] || ! grep -q "^dialog: Vellumry could not start" <<<"$output"; then
  echo "$output"; echo "$stderr_text"
  echo "FAIL: no start-failure dialog (exit $result)"
  exit 1
fi
if ! grep -q "^status: 101" <<<"$output"; then
  echo "$output"; echo "$stderr_text"
  echo "FAIL: the program did not end with status 101 after the dialog"
  exit 1
fi
if ! grep -q "^Failed to setup app: " <<<"$stderr_text"; then
  echo "$stderr_text"
  echo "FAIL: the line on standard error is gone"
  exit 1
fi
echo "PASS"
