#!/usr/bin/env bash
# Runs the interface's suite (Vitest) in WEB_DIR with NPM, telling it when the test began, so that
# its note before the time limit (src/test/timeLimitNote.ts) counts from then.
#   run_web_tests.sh WEB_DIR NPM
set -euo pipefail
export VELLUMRY_TEST_STARTED_AT_MS=${VELLUMRY_TEST_STARTED_AT_MS:-$(date +%s%3N)}
cd "${1:?usage: run_web_tests.sh WEB_DIR NPM}"
exec "${2:?npm}" test --silent
