#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/), runs them all and prints each figure as a
# ratio against a bare baseline measured side by side in the same run, with its target. The
# components go through their client hosts; the baselines call the client in their own process.
#   1. TUIBDataBase connect+disconnect / bare isc_attach_database+isc_detach_database
#   2. TZConnection Connect+Disconnect / bare IProvider::attachDatabase+IAttachment::detach, and
#      once more through Firebird 4.0.3's client (FBCC_FIREBIRD4_TREE, ../shared by default), in
#      a process of its own
#   3. fbconncheck start to first message box, and its memory there (Pss of the program and its
#      client hosts) / a bare GTK 2 program
#   4. both components / their bare calls, with 1, 10 and 100 other attachments on a server
# A missed target is reported, never an error: the exit status only says whether every
# benchmark could be run. Needs root (or sudo) for the private mount namespaces of the start-up
# figures and of the Firebird 4.0.3 one. Takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

build=build-bench
startup_runs=100
cmake -S . -B "$build" -DFBCC_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_connect bench_server_load bench_startup

sudo_connect=""
[ "$(id -u)" -eq 0 ] || sudo_connect="sudo --preserve-env=FBCC_FIREBIRD4_TREE"

# The cost lines count system calls with the kernel's raw_syscalls tracepoint, whose number only
# tracefs gives. Where it is not mounted, a benchmark run as root runs in a private mount
# namespace with tracefs mounted there, so nothing outside changes; otherwise the cost lines say
# that the calls were not counted and why.
tracefs_mounted() {
  [ -e /sys/kernel/tracing/events/raw_syscalls ] || [ -e /sys/kernel/debug/tracing/events/raw_syscalls ]
}
counted() {
  if tracefs_mounted || [ "$(id -u)" -ne 0 ]; then
    "$@"
  else
    unshare --mount --propagation private sh -c \
      'mount -t tracefs fbconncheck-bench-tracefs /sys/kernel/tracing || true; exec "$@"' counted "$@"
  fi
}
# Figures 1, 2 and 4 set a client host (a process of its own, which sleeps between requests) against
# a baseline that runs the same calls on one thread of the benchmark. Left to the scheduler, the host
# moves between CPUs at about every other connect (the baseline almost never), and on a virtual
# machine whose CPUs are not equally fast at a given moment (another guest on the core under one of
# them) where each side happens to run decides the figure. Every process of those figures (the
# benchmark, its hosts, the test server) runs on one CPU, the same for both sides;
# FBCC_BENCH_CPU=all leaves them to the scheduler, FBCC_BENCH_CPU=N picks another CPU.
bench_cpu=${FBCC_BENCH_CPU:-$(($(nproc) - 1))}
on_bench_cpu=()
[ "$bench_cpu" = all ] || on_bench_cpu=(taskset -c "$bench_cpu")
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
status=0

# The second layer's figures once more through a real Firebird 4.0.3, from the tree beside the
# project unless the caller names another.
shared=$(cd .. && pwd)/shared
if [ -z "${FBCC_FIREBIRD4_TREE:-}" ] && [ -f "$shared/firebird-4.0.3/opt-firebird.tar.xz" ]; then
  export FBCC_FIREBIRD4_TREE="$shared/firebird-4.0.3/opt-firebird.tar.xz"
fi

echo
echo "== 1, 2: connect + disconnect, embedded engine (2b: Firebird 4.0.3, a process of its own, needs root); CPU: $bench_cpu"
counted "${on_bench_cpu[@]}" $sudo_connect "$build/bench/bench_connect" | tee "$results/1-connect.txt" || status=1

echo
echo "== 3: start to the first message box, and memory there (Xvfb, embedded engine, $startup_runs runs each)"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# The program's database path is fixed (under /home); inside a private mount namespace the
# harness puts a throwaway database there, and nothing outside the namespace changes.
$sudo unshare --mount --propagation private bash -s "$PWD/$build" "$startup_runs" <<'INNER' |
set -euo pipefail
cd "$1"
[ -e /sys/kernel/tracing/events/raw_syscalls ] || [ -e /sys/kernel/debug/tracing/events/raw_syscalls ] ||
  mount -t tracefs fbconncheck-bench-tracefs /sys/kernel/tracing || true
unset FIREBIRD FIREBIRD_LOCK ISC_USER
# The embedded engine checks no password; a random one keeps the prompt out of the way.
ISC_PASSWORD=$(head -c 12 /dev/urandom | base64)
export ISC_PASSWORD
exec bench/bench_startup app/fbconncheck bench/bench_bare_gtk_check "$2"
INNER
  tee "$results/3-startup.txt" || status=1

echo
echo "== 4: connect with other attachments open, test server on loopback; CPU: $bench_cpu"
counted "${on_bench_cpu[@]}" "$build/bench/bench_server_load" | tee "$results/4-server.txt" || status=1

echo
echo "== Summary (component / bare baseline, medians; then the mean cost of one operation)"
cat "$results"/*.txt | grep -E '^(ratio|cost): ' || true
[ "$status" -eq 0 ] || echo "Some benchmarks could not be run; see their output above." >&2
exit "$status"
