#!/usr/bin/env bash
# scripts/build.sh in a tree that a build as root left behind: it names the folder and how to
# remove it before npm or CMake run; in the user's own tree it goes on to them. Stand-ins for id,
# npm and cmake; "another user" is told apart by the stand-in id, so no privilege is needed.
#   build_owner_test.sh BUILD_SCRIPT
set -uo pipefail
build=${1:?usage: build_owner_test.sh BUILD_SCRIPT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/tree/web/node_modules/vite" "$work/bin"
cp "$build" "$work/tree/scripts/build.sh"
echo '{}' >"$work/tree/web/package.json"
for tool in npm cmake; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done

failures=0
# run AS_UID: build.sh as if the caller were AS_UID.
run() {
  printf '#!/bin/sh\n[ "$1" = -u ] && echo %s\n' "$1" >"$work/bin/id"
  chmod 755 "$work/bin/id"
  : >"$work/calls"
  PATH="$work/bin:$PATH" bash "$work/tree/scripts/build.sh" >"$work/out" 2>&1
  status=$?
}
check() {
  if ! eval "$1"; then
    echo "FAIL [$2]: $1"; cat "$work/out" "$work/calls"; failures=$((failures + 1))
  fi
}

# Every file here is the caller's own: the build goes on to npm and CMake.
run "$(id -u)"
check '[[ $status -eq 0 ]] && grep -q "^npm ci" "$work/calls" && grep -q "^cmake " "$work/calls"' own-tree

# The same files seen by another user (as after a build run as root): stopped before npm, told
# which file and what to remove.
run $(( $(id -u) + 1 ))
check '[[ $status -eq 1 && ! -s $work/calls ]]' foreign-tree
check 'grep -qF "$work/tree/web/node_modules" "$work/out" && grep -qF "belongs to another user" "$work/out"' foreign-tree
check 'grep -qF "sudo rm -rf" "$work/out"' foreign-tree

# Root itself may write anywhere: no check.
run 0
check '[[ $status -eq 0 ]] && grep -q "^cmake " "$work/calls"' root

if ((failures > 0)); then
  echo "build.sh: $failures checks failed"
  exit 1
fi
echo "build.sh: every case passed"
