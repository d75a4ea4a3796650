#!/usr/bin/env bash
# scripts/setup.sh on the machines a newcomer has, with stand-ins for the package tools, sudo, id,
# node and npm: a fresh Debian as a user with sudo, as root, without sudo, with a Node.js from
# another archive, and with a Node.js or npm that is too old or does not run. Checks what was
# installed, through which privilege, and what the script said.
#   setup_test.sh SETUP_SCRIPT
set -uo pipefail
setup=${1:?usage: setup_test.sh SETUP_SCRIPT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The real tools the script runs besides the stand-ins.
mkdir "$work/tools"
for tool in bash env sort head chmod; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done

# stand_in DIR NAME BODY: an executable shell script NAME in DIR.
stand_in() {
  printf '#!/bin/sh\n%s\n' "$3" >"$1/$2"
  chmod 755 "$1/$2"
}

failures=0
fail() {
  echo "FAIL [$case_name]: $*"
  echo "--- output:"; cat "$work/out"
  echo "--- package tool calls:"; cat "$work/calls" 2>/dev/null
  failures=$((failures + 1))
}

# run_case NAME UID SUDO MISSING NODE NPM: runs setup.sh as UID ("yes" or "no" sudo), with the
# Debian packages MISSING (space-separated) not installed, and node and npm on PATH printing NODE
# and NPM ("none": not on PATH; "broken": fails). An installed nodejs or npm package puts a
# Debian bookworm one on PATH.
run_case() {
  case_name=$1
  local uid=$2 sudo=$3 missing=$4 node=$5 npm=$6 bin="$work/bin-$1"
  mkdir "$bin"
  : >"$work/calls"
  stand_in "$bin" id "[ \"\$1\" = -u ] && echo $uid"
  stand_in "$bin" dpkg-query "for last; do :; done
case \" $missing \" in *\" \$last \"*) exit 1 ;; esac
printf 'install ok installed'"
  # apt-get says whether it ran under sudo, and an installed nodejs or npm appears on PATH.
  stand_in "$bin" apt-get "echo \"apt-get sudo=\${VIA_SUDO:-no} \$*\" >>'$work/calls'
for arg; do
  case \$arg in
    nodejs) printf '#!/bin/sh\necho v18.20.4\n' >'$bin/node'; chmod 755 '$bin/node' ;;
    npm) printf '#!/bin/sh\necho 9.2.0\n' >'$bin/npm'; chmod 755 '$bin/npm' ;;
  esac
done"
  [[ $sudo == yes ]] && stand_in "$bin" sudo 'VIA_SUDO=yes exec "$@"'
  local tool version
  for tool in node npm; do
    [[ $tool == node ]] && version=$node || version=$npm
    case $version in
      none) ;;
      broken) stand_in "$bin" "$tool" 'exit 127' ;;
      *) stand_in "$bin" "$tool" "echo $version" ;;
    esac
  done
  PATH="$bin:$work/tools" "$work/tools/bash" "$setup" >"$work/out" 2>&1
  status=$?
}

expect_status() { [[ $status -eq $1 ]] || fail "exit status $status, expected $1"; }
expect_said() { grep -qF -- "$1" "$work/out" || fail "did not say: $1"; }
expect_call() { grep -qxF -- "$1" "$work/calls" || fail "no package tool call: $1"; }
expect_no_calls() { [[ ! -s $work/calls ]] || fail "called the package tools"; }

# A fresh Debian bookworm, as a user with sudo: only apt-get runs through sudo, and Debian's own
# nodejs and npm are installed and accepted.
run_case fresh-user 1000 yes "xvfb nodejs npm" none none
expect_status 0
expect_call "apt-get sudo=yes update -qq"
expect_call "apt-get sudo=yes install -y -qq xvfb nodejs npm"
expect_said "Node.js v18.20.4 and npm 9.2.0"

# The same as root (CI): no sudo needed, none asked.
run_case fresh-root 0 no "xvfb nodejs npm" none none
expect_status 0
expect_call "apt-get sudo=no install -y -qq xvfb nodejs npm"

# A user without sudo: told what is missing and how to get it, and nothing is tried.
run_case no-sudo 1000 no "xvfb nodejs npm" none none
expect_status 1
expect_no_calls
expect_said "these packages are missing: xvfb nodejs npm"
expect_said "sudo is not installed"

# A Node.js from another archive, whose nodejs package carries npm: Debian's npm package, which
# conflicts with it, is not asked for.
run_case other-archive 1000 yes "npm" v20.20.2 11.19.1
expect_status 0
expect_no_calls
expect_said "all "
expect_said "Node.js v20.20.2 and npm 11.19.1"

# Too old, or not running: refused with the version, the minimum and a way to get a newer one.
run_case old-node 1000 yes "" v16.20.2 8.19.4
expect_status 1
expect_said "Node.js v16.20.2 at $work/bin-old-node/node is older than 18.20.4"
expect_said "npm 8.19.4 at $work/bin-old-node/npm is older than 9.2.0"
expect_said "npm install --prefix ~/.local/node node@18.20.4 npm@9.2.0"

run_case old-patch 1000 yes "" v18.20.3 9.2.0
expect_status 1
expect_said "Node.js v18.20.3"

run_case newer-minor 1000 yes "" v18.100.0 10.0.0
expect_status 0

run_case broken-node 1000 yes "" broken 9.2.0
expect_status 1
expect_said "Node.js at $work/bin-broken-node/node does not run"

if ((failures > 0)); then
  echo "setup.sh: $failures checks failed"
  exit 1
fi
echo "setup.sh: every case passed"
