#!/usr/bin/env bash
# Shows the success path on a machine without the configured database: the program attaches to a
# throwaway database at /home/vardek/progs/data/test.fdb in a private mount namespace (see
# with-demo-database.sh; the real file system is not touched). Needs root (or sudo). Without a
# display it runs under a virtual X server with a window manager and saves a screenshot to
# build/fbconncheck-demo.png, which belongs to whoever owns the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFBCC_TESTS=OFF
cmake --build build -j"$(nproc)" --target fbconncheck
screenshot="$PWD/build/fbconncheck-demo.png"
scripts/with-demo-database.sh bash -s "$PWD" "$screenshot" <<'INNER'
set -euo pipefail
cd "$1"
# The embedded engine does not check passwords; a random one keeps the prompt out of the way.
ISC_PASSWORD=$(head -c 12 /dev/urandom | base64)
export ISC_PASSWORD
if [ -n "${DISPLAY:-}" ]; then
  build/app/fbconncheck
else
  echo "No display is set: running under a virtual X server."
  scripts/with-xvfb.sh --wm --screen 1024x768 scripts/screenshot-run.sh "$2" build/app/fbconncheck
  chown "$(stat -c %u:%g .)" "$2"
fi
INNER
