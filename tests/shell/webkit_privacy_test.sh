#!/usr/bin/env bash
# WebKit's own doors and files in a real start. The environment variables that make WebKit open a
# remote inspector on a loopback port are set; without VELLUMRY_AUTOMATION the program must not
# listen on either port, and the folders WebKit keeps site data and caches in must be private
# (folders 0700, files 0600), also when an earlier start left them open to others. With VELLUMRY_AUTOMATION the
# inspector is wanted (WebDriver reaches the window through it): there the port must answer,
# which also shows that this test would see an open inspector.
#   webkit_privacy_test.sh <vellumry binary>
set -uo pipefail
binary=${1:?usage: webkit_privacy_test.sh <vellumry binary>}
# Every wait below waits on a state; this only bounds how long a broken build takes to fail.
limit=60

if [[ "${2:-}" != "--inside" ]]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -m 700 "$home/runtime"
  export NO_AT_BRIDGE=1 HOME="$home" XDG_RUNTIME_DIR="$home/runtime"
  export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
  unset CLAUDE_CONFIG_DIR DISPLAY WAYLAND_DISPLAY VELLUMRY_SMOKE_TEST VELLUMRY_AUTOMATION
  timeout $((limit * 4)) xvfb-run -a -s "-noreset -screen 0 1280x800x24" dbus-run-session -- "$0" "$binary" --inside
  exit $?
fi

webkit_data="$XDG_DATA_HOME/vellumry"
webkit_cache="$XDG_CACHE_HOME/vellumry"
log=$(mktemp)
pid=
fail() { echo "FAIL: $*"; [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; cat "$log"; exit 1; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
answers() { python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null; }
# Waits while the program lives until `$@` holds.
wait_until() {
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
window_shown() { xdotool search --onlyvisible --name '^Vellumry$' >/dev/null 2>&1; }
site_data_written() { [[ -n "$(find "$webkit_data" "$webkit_cache" -name hsts-storage.sqlite 2>/dev/null)" ]]; }
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=; }

# What an earlier start left behind, open to everyone.
mkdir -p "$webkit_data/storage" "$webkit_cache"
chmod 755 "$webkit_data" "$webkit_data/storage" "$webkit_cache"
echo left >"$webkit_data/storage/left-behind"
echo left >"$webkit_data/old-site-data.sqlite"
chmod 644 "$webkit_data/storage/left-behind" "$webkit_data/old-site-data.sqlite"
ln -s /etc/hostname "$webkit_data/a-link"
hostname_mode=$(stat -c %a /etc/hostname)

inspector_port=$(free_port)
http_port=$(free_port)
export WEBKIT_INSPECTOR_SERVER="127.0.0.1:$inspector_port" WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$http_port"

"$binary" >"$log" 2>&1 &
pid=$!
wait_until window_shown || fail "the window did not appear"
wait_until site_data_written || fail "WebKit wrote no site data"
answers "$inspector_port" && fail "an inspector listens on port $inspector_port without automation"
answers "$http_port" && fail "an inspector listens on port $http_port without automation"
opened=$(find "$webkit_data" "$webkit_cache" \( -type d ! -perm 700 \) -o \( -type f ! -perm 600 \) -printf '%m %p\n')
[[ -z "$opened" ]] || fail "WebKit's folders are not private:"$'\n'"$opened"
[[ "$(stat -c %a /etc/hostname)" == "$hostname_mode" ]] || fail "the target of a link in the folder was changed"
stop

VELLUMRY_AUTOMATION=1 "$binary" >"$log" 2>&1 &
pid=$!
wait_until window_shown || fail "the window did not appear with automation"
wait_until answers "$http_port" || fail "with automation the inspector did not listen on port $http_port"
stop
echo "PASS: no inspector without automation, WebKit's folders private"
