#!/usr/bin/env bash
# Runs a command with DISPLAY set to a virtual X server started for it, then stops that server.
# Usage: with-xvfb.sh [--dpi N] [--screen WIDTHxHEIGHT] [--wm] command [args...]
#   --dpi N          the screen's resolution (default 96)
#   --screen WxH     the screen's size (default 1920x1080)
#   --wm             also run a window manager (openbox, with its stock settings), so that windows
#                    get frames and title bars as on a desktop; the tests run without one
set -euo pipefail
dpi=96
screen=1920x1080
wm=false
while [ $# -gt 0 ]; do
  case $1 in
    --dpi) dpi=$2; shift 2 ;;
    --screen) screen=$2; shift 2 ;;
    --wm) wm=true; shift ;;
    *) break ;;
  esac
done
work_dir=$(mktemp -d)
xvfb_pid=""
wm_pid=""
stop() {
  [ -z "$wm_pid" ] || { kill "$wm_pid" 2>/dev/null; wait "$wm_pid" 2>/dev/null; }
  [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
  rm -rf "$work_dir"
}
trap stop EXIT
mkfifo "$work_dir/display"
Xvfb -displayfd 3 -screen 0 "${screen}x24" -dpi "$dpi" -nolisten tcp 3>"$work_dir/display" >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 20 display_number <"$work_dir/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display_number"
if $wm; then
  openbox --sm-disable >"$work_dir/wm.log" 2>&1 &
  wm_pid=$!
  # Bounded wait until the window manager has taken over the screen.
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    kill -0 "$wm_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    echo "The window manager did not start:" >&2
    cat "$work_dir/wm.log" >&2
    exit 1
  fi
fi
status=0
"$@" || status=$?
exit "$status"
