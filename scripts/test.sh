#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test against a real X server and real Firebird;
# then builds everything again with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# non-GUI tests and a few end-to-end cases with that build; fuzzes every reader briefly; last,
# builds the Debian package and tests it installed (as root only).
# Tests start their own Firebird servers and, where they need a given screen density, their own
# X servers; a virtual display is started here when none is set.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFBCC_TESTS=ON
cmake --build build -j"$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DFBCC_TESTS=ON -DFBCC_GUI=ON -DFBCC_SANITIZE=ON
cmake --build build-sanitize -j"$jobs"

display=()
[ -n "${DISPLAY:-}" ] || display=(scripts/with-xvfb.sh)

status=0
"${display[@]}" ctest --test-dir build --output-on-failure --timeout 600 || status=1
echo "== The same non-GUI tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
ctest --test-dir build-sanitize --output-on-failure --timeout 600 -L unit || status=1
# Where the Firebird client runs, LeakSanitizer's exit-time scan can catch the client's own
# threads as they end and crash in its tracer; address and undefined-behaviour checks stay on.
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-sanitize --output-on-failure --timeout 600 -LE 'unit|gui' || status=1
# The program and its client hosts, built with both sanitizers, through the main paths: the first
# layer connects (with the password from the environment, and typed into the prompt), the second
# connects after the first fails, a wrong password fails both, and SIGTERM ends a held connection.
# A sanitizer's report goes to the program's standard error, which the hosts share and these cases
# require empty, or ends it with a status other than 0. The memory cases stay with the plain build:
# under AddressSanitizer mlock locks nothing.
echo "== End-to-end cases with the program built under AddressSanitizer and UndefinedBehaviorSanitizer =="
sanitized_cases=(
  'Cases/ConnectionCheckRun.*/ReachableThroughUibEmbedded'
  'Cases/ConnectionCheckRun.*/NoClientOnLoaderPathButOneAtTheFullPath'
  'Cases/ConnectionCheckRun.*/WrongPasswordThroughTheServer'
  'Ends/EndWhileConnected.*/SIGTERM'
  'Cases/ConnectionCheckRun.*/TypedPasswordThroughTheServer'
)
# The second layer's Firebird 4.0.3 client in its host (where the test command names the trees;
# skipped, each saying so, where it does not): embedded, and through a 5.0.3 server.
tree_cases=(
  'Cases/AcrossReleases.*/Ods13Embedded_SIGTERM'
  'Cases/AcrossReleases.*/Ods131BehindA5ServerThroughThe4Loopback_Close'
)
filter=$(IFS=:; echo "${sanitized_cases[*]}:${tree_cases[*]}")
report=build-sanitize/e2e-sanitized.json
rm -f "$report"
# Every listed case must have run and passed: a case renamed, or skipped for want of root, fails
# this stage instead of leaving it green.
if ASAN_OPTIONS=detect_leaks=0 "${display[@]}" build-sanitize/tests/e2e/e2e_tests --gtest_filter="$filter" \
  --gtest_output="json:$report"; then
  may_skip=()
  [ -n "${FBCC_FIREBIRD4_TREE:-}" ] && [ -n "${FBCC_FIREBIRD5_TREE:-}" ] || may_skip=(--may-skip)
  python3 scripts/require-passed.py "$report" "${sanitized_cases[@]}" "${may_skip[@]}" "${tree_cases[@]}" || status=1
else
  status=1
fi
# Every reader of bytes from elsewhere (fuzz/) fuzzed briefly; scripts/fuzz.sh 600 fuzzes longer.
echo "== Fuzzing: each target for 10 s under AddressSanitizer and UndefinedBehaviorSanitizer =="
scripts/fuzz.sh 10 || status=1
echo "== The Debian package: built, installed, the installed program run, purged =="
tests/package/package_test.sh build/tests/e2e/e2e_tests || status=1
exit "$status"
