#!/usr/bin/env bash
# Takes the README's screenshots again with the real program: docs/password-prompt.png (the prompt,
# asked for where ISC_PASSWORD is not set) and docs/run-success.png (the message box of a successful
# connection over the main window). They are taken on a virtual 1024x768 screen with a window
# manager (openbox), against a throwaway database at the configured path (see
# with-demo-database.sh), and cropped to the windows with a margin of desktop. Needs root (or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFBCC_TESTS=OFF
cmake --build build -j"$(nproc)" --target fbconncheck
exec scripts/with-demo-database.sh scripts/with-xvfb.sh --wm --screen 1024x768 bash -s "$PWD" <<'INNER'
set -euo pipefail
cd "$1"
desktop='#5b6b7b'
xsetroot -solid "$desktop"
# OUTPUT.png: waits for the program's prompt (titled with its name for people) or message box
# (titled with the program's name), takes the screen and crops it to what is not desktop, plus a
# margin.
shoot() {
  scripts/screenshot-run.sh --window '^(fbconncheck|Firebird Connection Check)$' "$1" build/app/fbconncheck
  convert "$1" -bordercolor "$desktop" -border 1 -trim +repage -bordercolor "$desktop" -border 24 "$1"
}
unset ISC_PASSWORD
shoot docs/password-prompt.png
# The embedded engine does not check passwords; a random one keeps the prompt out of the way.
ISC_PASSWORD=$(head -c 12 /dev/urandom | base64)
export ISC_PASSWORD
shoot docs/run-success.png
INNER
