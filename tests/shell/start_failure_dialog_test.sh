#!/usr/bin/env bash
# A start that cannot make its data folder (a file stands where the folder must be) shows the
# reason in a native dialog before it ends, in a virtual display: the dialog appears and names the
# error; once it is closed the program ends with status 101 and the same line on standard error.
# A closing signal (a logout, Ctrl+C in the terminal) that comes while the dialog is up ends the
# program too, with the same status, rather than leaving it waiting for a click.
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

# Inside the display, once per way of closing ($2: the Escape key, or SIGTERM): start the program,
# wait until its dialog is there, close it, and report what was seen. Every wait is bounded and
# says where it stood when it ran out. Debian's xdotool ends with BadWindow when a window it is
# looking at goes away during a search, which GTK's start does, so the search is asked again
# rather than trusted with a wait of its own. The server is kept from resetting when each search
# disconnects (-noreset): a program connecting during a reset could not open the display.
inner=$(cat <<'INNER'
binary=$1 way=$2
started=$SECONDS
"$binary" > "$HOME/out-$way.txt" 2>&1 &
program=$!
stood() { echo "after $((SECONDS - started)) s, the program $(kill -0 "$program" 2>/dev/null && echo still running || echo gone)"; }
window=
while ((SECONDS - started < 90)); do
  window=$(xdotool search --name "^Vellumry could not start\$" 2>/dev/null | head -n 1)
  [[ -n "$window" ]] && break
  kill -0 "$program" 2>/dev/null || break
  sleep 0.2
done
if [[ -z "$window" ]]; then
  echo "no dialog appeared ($(stood))"
  kill -KILL "$program" 2>/dev/null
  exit 2
fi
echo "dialog: $(xdotool getwindowname "$window")"
if [[ $way == escape ]]; then
  xdotool windowfocus --sync "$window" key Escape
else
  kill -TERM "$program"
fi
# Ended or not, the answer comes within the bound: a program that stays is named and killed.
closed=$SECONDS
while kill -0 "$program" 2>/dev/null && ((SECONDS - closed < 60)); do sleep 0.2; done
if kill -0 "$program" 2>/dev/null; then
  echo "the program did not end once the dialog was closed by $way ($(stood))"
  kill -KILL "$program" 2>/dev/null
  exit 3
fi
wait "$program"
echo "status: $?"
INNER
)

for way in escape sigterm; do
  output=$(timeout 150 xvfb-run -a -s "-noreset -screen 0 1280x800x24" dbus-run-session -- \
    bash -c "$inner" inner "$binary" "$way" 2>&1)
  result=$?
  stderr_text=$(cat "$home/out-$way.txt" 2>/dev/null)
  if [[ $result -ne 0 ]] || ! grep -q "^dialog: Vellumry could not start" <<<"$output"; then
    echo "$output"; echo "$stderr_text"
    echo "FAIL ($way): no start-failure dialog, or it did not end the program (exit $result)"
    exit 1
  fi
  if ! grep -q "^status: 101" <<<"$output"; then
    echo "$output"; echo "$stderr_text"
    echo "FAIL ($way): the program did not end with status 101 after the dialog"
    exit 1
  fi
  if ! grep -q "^Failed to setup app: " <<<"$stderr_text"; then
    echo "$stderr_text"
    echo "FAIL ($way): the line on standard error is gone"
    exit 1
  fi
  if grep -q "CRITICAL" <<<"$stderr_text"; then
    echo "$stderr_text"
    echo "FAIL ($way): GTK reported a misuse on the way out"
    exit 1
  fi
  echo "$way: PASS"
done
echo "PASS"
