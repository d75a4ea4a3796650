#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests use, then checks the
# Node.js and npm that build the interface. Idempotent: a machine that already has them all is
# left alone. Run it as yourself on Debian bookworm: only the package step needs root, through
# sudo when you are not root.
set -euo pipefail

# The oldest Node.js and npm the interface's build and test tools are checked on: Debian
# bookworm's own nodejs and npm. web/package.json and tests/e2e/package.json declare the same
# Node.js in their "engines".
readonly min_node=18.20.4
readonly min_npm=9.2.0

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

# Node.js and npm build the interface and drive the journeys. A machine that already has both
# commands keeps them, wherever they came from: another archive's nodejs carries its own npm and
# conflicts with Debian's npm package.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} packages already installed"
else
  # Only the package step runs with privilege; the build and the program run as the caller.
  if [[ $(id -u) -eq 0 ]]; then
    as_root=()
  elif command -v sudo >/dev/null; then
    as_root=(sudo)
    echo "setup: installing ${missing[*]} needs root; asking sudo"
  else
    echo "setup: these packages are missing: ${missing[*]}" >&2
    echo "setup: installing them needs root, and sudo is not installed. Install them as root" >&2
    echo "       (su -c 'apt-get install ${missing[*]}'), or install sudo and add yourself to" >&2
    echo "       the sudo group, then run this again as yourself." >&2
    exit 1
  fi
  echo "setup: installing ${#missing[@]} packages"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  hash -r
fi

# at_least VERSION MINIMUM: VERSION (digits and dots, an optional leading v) is MINIMUM or newer.
at_least() {
  local version=${1#v}
  [[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]] || return 1
  [[ "$(printf '%s\n%s\n' "$2" "$version" | sort -V | head -n1)" == "$2" ]]
}

# What the package step cannot mend: a Node.js or npm first on PATH that is too old or does not run.
problems=()
# check NAME COMMAND MINIMUM [WHY]: notes a problem with COMMAND, if it has one.
check() {
  local where version
  if ! where=$(command -v "$2"); then
    problems+=("$1 is not installed: '$2' is not on PATH.")
  elif ! version=$("$2" --version 2>/dev/null) || [[ -z "$version" ]]; then
    problems+=("$1 at $where does not run ('$2 --version' failed).")
  elif ! at_least "$version" "$3"; then
    problems+=("$1 $version at $where is older than $3${4:+, $4}.")
  fi
}
check Node.js node "$min_node" "the oldest the interface's build and test tools are checked on"
check npm npm "$min_npm"
if ((${#problems[@]} > 0)); then
  for problem in "${problems[@]}"; do echo "setup: $problem" >&2; done
  echo "setup: Debian bookworm's own nodejs and npm packages (18.20.4 and 9.2.0) are new enough." >&2
  echo "       When an older Node.js from elsewhere (nvm, /usr/local) comes first on PATH, put" >&2
  echo "       /usr/bin before it or remove it. Elsewhere, get one through npm itself:" >&2
  echo "         npm install --prefix ~/.local/node node@$min_node npm@$min_npm" >&2
  echo "       and put ~/.local/node/node_modules/.bin first on PATH; then run this again." >&2
  exit 1
fi
echo "setup: Node.js $(node --version) and npm $(npm --version)"
