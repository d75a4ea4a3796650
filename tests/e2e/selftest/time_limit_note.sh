#!/usr/bin/env bash
# A journey that reaches its time limit says where it stood, counted from when the test began:
# here the display never comes up (a stand-in xvfb-run that only waits), so the journey's own
# process never starts, and the note must still come, from run_journey.sh. The limit is set so
# that the note is due at once; the test waits for the note itself (bounded), then ends the run.
#   time_limit_note.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
runner=
stand_in=
stop_stand_in() { [[ -f $work/stand-in.pid ]] && kill "$(cat "$work/stand-in.pid")" 2>/dev/null; }
cleanup() {
  # Only what this test started, each by its own id. The runner may have gone on from making the
  # home to the stand-in display by now: it then waits for the stand-in in the foreground and
  # takes its stop only once the stand-in has ended, so the stand-in goes too, whenever it starts.
  if [[ -n $runner ]]; then
    kill "$runner" 2>/dev/null
    for (( i = 0; i < 300; i++ )); do
      kill -0 "$runner" 2>/dev/null || break
      stop_stand_in
      sleep 0.1
    done
    wait "$runner" 2>/dev/null
  fi
  stop_stand_in
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/bin"
cat >"$work/bin/xvfb-run" <<STANDIN
#!/bin/sh
echo \$\$ >"$work/stand-in.pid"
exec sleep 3600
STANDIN
chmod 755 "$work/bin/xvfb-run"

limit=21
PATH="$work/bin:$PATH" VELLUMRY_E2E_TIME_LIMIT_S=$limit \
  "$here/../run_journey.sh" /bin/false "$here/idle.mjs" "$work/artifacts" >"$work/out" 2>"$work/err" &
runner=$!

for (( i = 0; i < 1200; i++ )); do
  grep -q "still running" "$work/err" && break
  if ! kill -0 "$runner" 2>/dev/null; then break; fi
  sleep 0.1
done
note=$(grep "still running" "$work/err")
if [[ -z $note ]]; then
  echo "FAIL: no note of where the test stood; the runner wrote:"
  cat "$work/out" "$work/err"
  exit 1
fi
echo "note: $note"
if [[ ! $note =~ ^idle:\ still\ running\ after\ [0-9]+\ s\ of\ the\ test\'s\ $limit\ s\ while\ (making\ the\ home|starting\ the\ display\ and\ the\ session\ bus)$ ]]; then
  echo "FAIL: the note does not say how long the test ran and where it stood"
  exit 1
fi
echo "PASS"
