#!/usr/bin/env bash
# Runs a command that opens windows on $DISPLAY, saves a screenshot of the screen once its first
# window is up (with --window, once a window of it with a title matching the regular expression
# TITLE is up), then ends it. Usage: screenshot-run.sh [--window TITLE] OUTPUT.png command [args...]
set -euo pipefail
title=()
if [ "${1:-}" = "--window" ]; then title=(--name "$2"); shift 2; fi
output=$1
shift
"$@" &
pid=$!
# Bounded wait for a window of the program to be mapped.
for _ in $(seq 1 100); do
  if xdotool search --onlyvisible --pid "$pid" "${title[@]}" >/dev/null 2>&1; then break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
sleep 1  # let the window and any message box paint
import -window root "$output"
echo "Screenshot saved to $output"
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || true
