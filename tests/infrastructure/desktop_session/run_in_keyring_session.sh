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

unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/.local/share" \
XDG_CONFIG_HOME="$work/home/.config" VELLUMRY_KEYRING_SESSION=1 \
  dbus-run-session -- sh -c \
    'printf vellumry-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
    sh "$@"
