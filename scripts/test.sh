#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test against a real X server and real Firebird;
# then builds the non-GUI layers with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# their tests again; last, builds the Debian package and tests it installed (as root only).
# Tests start their own Firebird servers and, where they need a given screen density, their own
# X servers; a virtual display is started here when none is set.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFBCC_TESTS=ON
cmake --build build -j"$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DFBCC_TESTS=ON -DFBCC_GUI=OFF -DFBCC_SANITIZE=ON
cmake --build build-sanitize -j"$jobs"

display=()
[ -n "${DISPLAY:-}" ] || display=(scripts/with-xvfb.sh)

status=0
"${display[@]}" ctest --test-dir build --output-on-failure --timeout 600 || status=1
echo "== The same non-GUI tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
ctest --test-dir build-sanitize --output-on-failure --timeout 600 -L unit || status=1
# Where the Firebird client runs, LeakSanitizer's exit-time scan can catch the client's own
# threads as they end and crash in its tracer; address and undefined-behaviour checks stay on.
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-sanitize --output-on-failure --timeout 600 -LE unit || status=1
echo "== The Debian package: built, installed, the installed program run, purged =="
tests/package/package_test.sh build/tests/e2e/e2e_tests || status=1
exit "$status"
