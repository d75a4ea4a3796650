#!/bin/sh
# Runs one test program inside a private D-Bus session bus with its own unlocked gnome-keyring,
# in a throw-away HOME and XDG_RUNTIME_DIR, so keyring tests never touch the user's keyring and
# run the same on a headless CI machine. Usage: run_in_keyring_session.sh PROGRAM [ARGS...]
set -eu

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_in_keyring_session: $tool is not installed" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"

# The throw-away keyring's unlock password: the setting VELLUMRY_TEST_KEYRING_PASSWORD when given,
# else a fresh one per run. It reaches the daemon through the environment and stdin, never argv.
if [ -z "${VELLUMRY_TEST_KEYRING_PASSWORD:-}" ]; then
  VELLUMRY_TEST_KEYRING_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
fi
export VELLUMRY_TEST_KEYRING_PASSWORD

# Requests of the tests go to 127.0.0.1 only, never through a proxy of the machine.
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/.local/share" \
XDG_CONFIG_HOME="$work/home/.config" VELLUMRY_KEYRING_SESSION=1 \
  dbus-run-session -- sh -c \
    'printf %s "$VELLUMRY_TEST_KEYRING_PASSWORD" |
       gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
     unset VELLUMRY_TEST_KEYRING_PASSWORD && exec "$@"' \
    sh "$@"
