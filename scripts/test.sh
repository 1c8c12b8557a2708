#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests against a real X server and real Firebird.
#
#   scripts/test.sh           every test: the plain build's tests, end to end included; the non-GUI
#                             tests and a few end-to-end cases again under AddressSanitizer and
#                             UndefinedBehaviorSanitizer; every fuzzing target briefly; the Debian
#                             package built, installed, run and purged (a package already installed
#                             is set aside and put back)
#   scripts/test.sh --quick   the plain build's unit and component tests and a core set of
#                             end-to-end cases: a first verdict in minutes
#
# Needs root (the end-to-end cases make a private mount namespace; the package is installed). Run
# by another user, it runs itself again through sudo, keeping the FBCC_ variables (and so no
# DISPLAY: the tests run on virtual X servers of their own, never on the user's screen). What it
# makes in the checkout (the build folders) is handed back to the checkout's owner at the end, so
# that the user's own builds go on as before.
# FBCC_FIREBIRD4_TREE and FBCC_FIREBIRD5_TREE name the Firebird 4.0.3 and 5.0.3 trees (.ci/run sets
# them from ../shared/); each archive is unpacked once for the whole run. Where both are named, a
# test that skips fails the run; elsewhere the summary says how many skipped and why.
# Independent stages run side by side: the other configurations are built while the plain build's
# tests run, and the fuzzers run beside the sanitized tests. Each stage's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
case "${1:-}" in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
jobs=$(nproc)

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/test.sh needs root (the end-to-end cases make a private mount namespace and the package test" \
    "installs the package): running it through sudo"
  for variable in FBCC_FIREBIRD4_TREE FBCC_FIREBIRD5_TREE; do
    if [ -n "${!variable:-}" ]; then export "$variable=$(realpath "${!variable}")"; fi
  done
  keep=$(compgen -e | grep -E "^(FBCC_[A-Z0-9_]+|CI)$" | paste -sd, -) || true
  exec sudo ${keep:+"--preserve-env=$keep"} "$PWD/scripts/test.sh" "$@"
fi
owner=$(stat -c %u:%g .)

run_dir=$(mktemp -d /tmp/fbcc-test-run-XXXXXX)
chmod 755 "$run_dir"
background=()
cleanup() {
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$run_dir"
  [ "$owner" = 0:0 ] || chown -R -h --from=0 "$owner" .
}
trap cleanup EXIT

timings=()
run_start=$(date +%s)
# Runs a stage, remembering how long it took; its status is returned.
stage() {
  local name=$1 start status=0
  shift
  start=$(date +%s)
  echo "== $name"
  "$@" || status=$?
  timings+=("$(printf '%5d s  %s%s' $(($(date +%s) - start)) "$name" "$([ "$status" -eq 0 ] || echo ' (FAILED)')")")
  return "$status"
}
summary() {
  echo "== Time by stage"
  printf '%s\n' "${timings[@]}"
  printf '%5d s  in all\n' $(($(date +%s) - run_start))
}

[ -n "${FBCC_DEPS_READY:-}" ] || stage "installing what is missing" scripts/install-deps.sh test
export FBCC_DEPS_READY=1

# Each Firebird tree unpacked once, readable by every user as an installation's /opt/firebird is;
# the tests take the folder in the archive's place.
unpack_trees() {
  local variable archive folder
  for variable in FBCC_FIREBIRD4_TREE FBCC_FIREBIRD5_TREE; do
    archive=${!variable:-}
    [ -f "$archive" ] || continue
    folder="$run_dir/$variable"
    mkdir -p "$folder"
    tar -xJf "$archive" -C "$folder"
    chmod go+rx "$folder"
  done
}
trees_named=false
[ -n "${FBCC_FIREBIRD4_TREE:-}" ] && [ -n "${FBCC_FIREBIRD5_TREE:-}" ] && trees_named=true
unpack_trees &
unpacking=$!
background+=("$unpacking")

display=()
[ -n "${DISPLAY:-}" ] || display=(scripts/with-xvfb.sh)

status=0
# The benchmarks are built with the rest, so that a change that breaks them fails here; bench/run.sh
# runs them.
build_plain() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFBCC_TESTS=ON -DFBCC_BENCH=ON >/dev/null &&
    cmake --build build -j"$jobs"
}
stage "plain build" build_plain

wait "$unpacking" || { echo "unpacking the Firebird trees failed" >&2; exit 1; }
for variable in FBCC_FIREBIRD4_TREE FBCC_FIREBIRD5_TREE; do
  if [ -d "$run_dir/$variable" ]; then export "$variable=$run_dir/$variable"; fi
done

skip_check=()
$trees_named && skip_check=(--fail)
# Runs ctest over the plain build with a JUnit report, then says what was skipped.
ctest_plain() {
  local report=$1
  shift
  local result=0
  "${display[@]}" ctest --test-dir build --output-on-failure --timeout 600 -j"$jobs" --output-junit "$report" "$@" ||
    result=1
  python3 scripts/ctest-skips.py "${skip_check[@]}" "$report" || result=1
  return "$result"
}

# The program's main paths end to end: the first layer connects (with the password from the
# environment, and typed into the prompt), the second connects after the first fails, a wrong
# password fails both, and SIGTERM ends a held connection once the detach is answered.
main_cases=(
  'Cases/ConnectionCheckRun.*/ReachableThroughUibEmbedded'
  'Cases/ConnectionCheckRun.*/NoClientOnLoaderPathButOneAtTheFullPath'
  'Cases/ConnectionCheckRun.*/WrongPasswordThroughTheServer'
  'Ends/EndWhileConnected.*/SIGTERM'
  'Cases/ConnectionCheckRun.*/TypedPasswordThroughTheServer'
)
# Runs the end-to-end cases that match the gtest patterns given after the report's path (and
# after --may-skip, the ones that may skip), in one process; every listed case must have run and
# passed: a case renamed, or skipped, fails.
listed_e2e() {
  local program=$1 report=$2 filter
  shift 2
  filter=$(IFS=:; echo "$*" | sed 's/:--may-skip//')
  rm -f "$report"
  "${display[@]}" "$program" --gtest_filter="$filter" --gtest_output="json:$report" &&
    python3 scripts/require-passed.py "$report" "$@"
}

if $quick; then
  # The main paths, and the password left nowhere in memory, typed and from the environment; the
  # component tests hold a stall under a short bound and the host ended at it.
  stage "core end-to-end cases" listed_e2e build/tests/e2e/e2e_tests "$run_dir/core.json" "${main_cases[@]}" \
    'Paths/PasswordInMemory.*/TypedUib' 'Paths/PasswordInMemory.*/FromTheEnvironmentZeos' || status=1
  stage "unit and component tests" ctest_plain "$run_dir/components.xml" -LE e2e || status=1
  summary
  exit "$status"
fi

# The other configurations, built at a lower priority while the plain build's tests run: under the
# sanitizers only what runs there (no GUI test programs), the fuzzing targets, the package.
build_others() {
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DFBCC_TESTS=ON -DFBCC_GUI=ON -DFBCC_GUI_TESTS=OFF \
    -DFBCC_SANITIZE=ON >/dev/null
  nice -n 10 cmake --build build-sanitize -j"$jobs" >"$run_dir/build-sanitize.log" 2>&1 ||
    { tail -n 40 "$run_dir/build-sanitize.log"; return 1; }
  nice -n 10 scripts/fuzz.sh --build-only >"$run_dir/build-fuzz.log" 2>&1 ||
    { tail -n 40 "$run_dir/build-fuzz.log"; return 1; }
  nice -n 10 scripts/package.sh >"$run_dir/build-package.log" 2>&1 ||
    { tail -n 40 "$run_dir/build-package.log"; return 1; }
}
build_others >"$run_dir/build-others.log" 2>&1 &
others=$!
background+=("$others")

stage "plain build's tests (other builds beside them)" ctest_plain "$run_dir/plain.xml" || status=1
stage "waiting for the other builds" wait "$others" || { cat "$run_dir/build-others.log"; status=1; }

# Every reader of bytes from elsewhere (fuzz/) fuzzed briefly beside the sanitized tests;
# scripts/fuzz.sh 600 fuzzes longer.
(scripts/fuzz.sh 10 >"$run_dir/fuzz.log" 2>&1) &
fuzzing=$!
background+=("$fuzzing")

sanitized() {
  local result=0
  # The non-GUI tests; the translations and the support self-test have nothing to sanitize, and
  # under AddressSanitizer every memory lock looks granted, so the case of a refused lock runs in
  # the plain build alone.
  ctest --test-dir build-sanitize --output-on-failure --timeout 600 -j"$jobs" -L unit \
    -E '^(translations|Secret\.KeptWhereLockingIsRefused)$' \
    --output-junit "$run_dir/sanitized-unit.xml" || result=1
  # Where the Firebird client runs, LeakSanitizer's exit-time scan can catch the client's own
  # threads as they end and crash in its tracer; address and undefined-behaviour checks stay on.
  # A scan of a process's memory for the password reads every mapping, AddressSanitizer's
  # terabytes of shadow among them, so that case runs in the plain build alone.
  ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-sanitize --output-on-failure --timeout 600 -j"$jobs" \
    -LE 'unit|gui' -E '^(support_selftest|hostlink\.ObjectAttach\.FailingAfterThePasswordLeavesNoCopyOfItInTheHost)$' \
    --output-junit "$run_dir/sanitized-firebird.xml" || result=1
  python3 scripts/ctest-skips.py "${skip_check[@]}" "$run_dir/sanitized-unit.xml" "$run_dir/sanitized-firebird.xml" ||
    result=1
  return "$result"
}
stage "non-GUI tests under AddressSanitizer and UndefinedBehaviorSanitizer" sanitized || status=1

# The program and its client hosts, built with both sanitizers, through the main paths. A
# sanitizer's report goes to the program's standard error, which the hosts share and these cases
# require empty, or ends it with a status other than 0. The memory cases stay with the plain build:
# under AddressSanitizer mlock locks nothing.
# The second layer's Firebird 4.0.3 client in its host: embedded, and through a 5.0.3 server.
tree_cases=(
  'Cases/AcrossReleases.*/Ods13Embedded_SIGTERM'
  'Cases/AcrossReleases.*/Ods131BehindA5ServerThroughThe4Loopback_CloseWindow'
)
sanitized_e2e() {
  local may_skip=(--may-skip)
  $trees_named && may_skip=()
  ASAN_OPTIONS=detect_leaks=0 listed_e2e build-sanitize/tests/e2e/e2e_tests build-sanitize/e2e-sanitized.json \
    "${main_cases[@]}" "${may_skip[@]}" "${tree_cases[@]}"
}
stage "end-to-end cases with the program built under the sanitizers" sanitized_e2e || status=1

fuzz_result() {
  local result=0
  wait "$fuzzing" || result=1
  cat "$run_dir/fuzz.log"
  return "$result"
}
stage "fuzzing: each target for 10 s under the sanitizers (beside the tests above)" fuzz_result || status=1

stage "the Debian package: built, installed, the installed program run, purged" \
  tests/package/package_test.sh build/tests/e2e/e2e_tests || status=1
summary
exit "$status"
