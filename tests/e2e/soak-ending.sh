#!/usr/bin/env bash
# Soak, not part of the test suite: ends the real program many times with a close, SIGTERM,
# SIGINT and SIGHUP in each state (password prompt, attempt in flight, box up, connected,
# connected to a server that has stopped), each at a random moment within the state, and prints
# how many runs ended with which status and the longest time one took to end.
# Usage: tests/e2e/soak-ending.sh [RUNS]   RUNS of each ending in each state (default 10).
# Needs root (the end-to-end tests' mount namespace) and a build (scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-10}
e2e=build/tests/e2e/e2e_tests
[ -x "$e2e" ] || { echo "no $e2e: build first (scripts/test.sh)" >&2; exit 1; }
display=()
[ -n "${DISPLAY:-}" ] || display=(scripts/with-xvfb.sh)
FBCC_SOAK_RUNS=$runs "${display[@]}" "$e2e" --gtest_also_run_disabled_tests \
  --gtest_filter='ProgramTest.DISABLED_SoakEveryEndingInEveryState'
