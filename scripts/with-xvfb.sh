#!/usr/bin/env bash
# Runs a command with DISPLAY set to a virtual X server started for it, then stops that server.
# Usage: with-xvfb.sh [--dpi N] command [args...]
set -euo pipefail
dpi=96
if [ "${1:-}" = "--dpi" ]; then dpi=$2; shift 2; fi
fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -dpi "$dpi" -nolisten tcp 3>"$fifo_dir/display" >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 20 display_number <"$fifo_dir/display" || { echo "Xvfb did not start" >&2; exit 1; }
trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -rf "$fifo_dir"' EXIT
status=0
DISPLAY=":$display_number" "$@" || status=$?
exit "$status"
