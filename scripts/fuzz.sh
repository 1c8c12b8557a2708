#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang under AddressSanitizer and UndefinedBehavior-
# Sanitizer and runs each for SECONDS (30 unless given) on a copy of its seeds, so that the seeds
# in the tree stay as they are. Prints each target's inputs tried and the coverage it reached, and
# exits with a status other than 0 when any target crashed, leaked, ran out of memory or time, or
# a sanitizer reported anything. What a target found is kept under build-fuzz/findings/<target>/.
#   scripts/fuzz.sh [SECONDS]
#   scripts/fuzz.sh --build-only   builds the targets and the seeds' writer, and runs none
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=false
[ "${1:-}" = --build-only ] && { build_only=true; shift; }
seconds=${1:-30}
build=build-fuzz
targets=(host-request host-answer uib-params zeos-properties definition settings-text)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFBCC_FUZZ=ON -DFBCC_TESTS=OFF \
  -DFBCC_GUI=OFF >/dev/null
if ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz-}" fbcc_fuzz_seeds >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  exit 1
fi
$build_only && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
printf '%-16s %12s %8s %8s  %s\n' target inputs cov ft result
for target in "${targets[@]}"; do
  work="$build/fuzz-runs/$target"
  findings="$build/findings/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$findings"
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  result=ok
  "$build/fuzz/fuzz-$target" -max_total_time="$seconds" -print_final_stats=1 -detect_leaks=1 -rss_limit_mb=2048 \
    -timeout=20 -artifact_prefix="$findings/" "$work/corpus" >"$work/log" 2>&1 || result=failed
  if grep -qE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: ' "$work/log"; then result=failed; fi
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n1)
  final=$(grep -E '^#[0-9]+' "$work/log" | tail -n1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$final")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$final")
  printf '%-16s %12s %8s %8s  %s\n' "$target" "${inputs:-?}" "${cov:-?}" "${ft:-?}" "$result"
  if [ "$result" != ok ]; then
    status=1
    echo "---- $target: the end of its log ($work/log); its input is kept in $findings/"
    tail -n 40 "$work/log"
  fi
done
exit "$status"
