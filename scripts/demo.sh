#!/usr/bin/env bash
# Shows the success path on a machine without the configured database: in a private mount
# namespace (the real file system is not touched) a throwaway database made with the embedded
# engine is put at /home/vardek/progs/data/test.fdb, and the program attaches to it. Needs root
# (or sudo). Without a display it saves a screenshot to build/fbconncheck-demo.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target fbconncheck
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo --preserve-env=DISPLAY,XAUTHORITY"
exec $sudo unshare --mount --propagation private bash -s "$PWD" <<'INNER'
set -euo pipefail
cd "$1"
# A tmpfs over /home exists only inside this namespace.
mount -t tmpfs -o mode=0755 fbconncheck-demo /home
mkdir -p /home/vardek/progs/data
echo "create database '/home/vardek/progs/data/test.fdb' user 'SYSDBA' default character set UTF8;" |
  isql-fb -quiet >/dev/null
# The embedded engine does not check passwords; a random one keeps the prompt out of the way.
ISC_PASSWORD=$(head -c 12 /dev/urandom | base64)
export ISC_PASSWORD
if [ -n "${DISPLAY:-}" ]; then
  build/app/fbconncheck
else
  echo "No display is set: running under a virtual X server."
  scripts/with-xvfb.sh scripts/screenshot-run.sh "$PWD/build/fbconncheck-demo.png" build/app/fbconncheck
fi
INNER
