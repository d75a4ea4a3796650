#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests use. Idempotent: a
# machine that already has them all is left alone. Run as root on Debian bookworm.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config libsqlite3-dev sqlite3 libssl-dev nlohmann-json3-dev
  libsimdjson-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libzip-dev zlib1g-dev libbrotli-dev
  libcurl4-openssl-dev libsecret-1-dev libfontconfig-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libhowardhinnant-date-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth gnome-keyring libsecret-tools webkit2gtk-driver fonts-noto-cjk fonts-noto-color-emoji
  imagemagick xdotool chromium
  # Run directly by the tests and the program: the session bus for the keyring and window tests
  # (named so that nothing pulls in dbus-x11, whose autolaunched buses outlive the tests), the
  # openssl tool for the local TLS servers, and xdg-open for the system browser.
  dbus-user-session openssl xdg-utils
  # The journeys' stand-in Secret Service that never answers (GLib's Python bindings).
  python3-gi
  # The libFuzzer targets (scripts/fuzz.sh): clang-14 cannot compile std::expected, clang-19 can.
  clang-19 libclang-rt-19-dev
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} packages already installed"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${#missing[@]} packages"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
