#!/usr/bin/env bash
# Installs what is missing, builds and starts fbconncheck. Without a display it runs under a
# virtual X server with a window manager, saves a screenshot to build/fbconncheck-screenshot.png
# and ends the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFBCC_TESTS=OFF
cmake --build build -j"$(nproc)" --target fbconncheck
if [ -n "${DISPLAY:-}" ]; then
  exec build/app/fbconncheck "$@"
fi
echo "No display is set: running under a virtual X server."
scripts/with-xvfb.sh --wm --screen 1024x768 \
  scripts/screenshot-run.sh "$PWD/build/fbconncheck-screenshot.png" build/app/fbconncheck "$@"
