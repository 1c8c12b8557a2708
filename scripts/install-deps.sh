#!/usr/bin/env bash
# Installs what one purpose needs and the machine lacks, on Debian 12 (as root, or with sudo), and
# says in one line what it is about to install:
#   install-deps.sh run    building the program and running it, on a virtual screen where there is
#                          no display (scripts/run.sh)
#   install-deps.sh demo   the above, and Firebird's embedded engine and isql-fb, which make the
#                          demonstration's throwaway database (scripts/demo.sh)
#   install-deps.sh package  building the program and its Debian package (scripts/package.sh)
#   install-deps.sh test   all of the above, and what the tests, the fuzzers and the benchmarks
#                          need (scripts/test.sh, bench/run.sh)
# Only `test` installs a Firebird server, for its files: the tests start servers of their own. A
# server package it installs is kept from starting, and its service left stopped and disabled, so
# that the services the machine runs stay as they were.
set -euo pipefail
purpose=${1:-}

run=(
  build-essential cmake pkg-config libgtk2.0-dev libgdk-pixbuf2.0-bin librsvg2-bin
  # the client's headers, and libfbclient.so on the loader's path for the first layer
  firebird-dev
  # the catalogues and the translated manual pages that the build makes (po/)
  gettext po4a
  # the virtual screen, its window manager and the screenshot, where no display is set
  xvfb openbox xdotool x11-utils imagemagick
)
demo=(
  "${run[@]}"
  firebird3.0-server-core firebird3.0-utils
)
package=(
  "${run[@]}"
  dpkg-dev file
)
test=(
  "${demo[@]}"
  dpkg-dev file
  libgtest-dev libbenchmark-dev
  # the tests' own Firebird 3.0 servers run /usr/sbin/firebird
  firebird3.0-server
  x11-xserver-utils util-linux tesseract-ocr tesseract-ocr-eng
  lintian desktop-file-utils man-db groff-base
  # the package test sets a user's installed fbconncheck aside as a .deb and puts it back after
  dpkg-repack
  # the locales the translation tests make
  locales
  dbus-daemon dbus-bin at-spi2-core libgail-common libatk-adaptor python3-pyatspi appstream
  # a client file on a file system whose reads wait (tests/e2e/stalling_view.py)
  python3-fusepy
  # the fuzzing targets (scripts/fuzz.sh): clang, its libFuzzer and sanitizer runtimes (not pulled in
  # by clang on Debian 12), and the symbolizer that names the lines of a sanitizer's report
  clang libclang-rt-14-dev llvm-14
  # what the Firebird 4.0.3 and 5.0.3 trees of the tests (shared/firebird-*/) are built against
  libtommath1 libtomcrypt1 libicu72 libedit2 libtinfo6 libgmp10 libbsd0
)
case $purpose in
  run) packages=("${run[@]}"); what="building and running fbconncheck" ;;
  demo) packages=("${demo[@]}"); what="the demonstration (building, running, a throwaway database)" ;;
  package) packages=("${package[@]}"); what="building fbconncheck and its Debian package" ;;
  test) packages=("${test[@]}"); what="the tests, the fuzzers, the benchmarks and the package" ;;
  *) echo "usage: scripts/install-deps.sh run|demo|package|test" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "install-deps.sh: installing for $what: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

server=firebird3.0-server
service=firebird3.0.service
new_server=false
[[ " ${missing[*]} " == *" $server "* ]] && new_server=true
policy=/usr/sbin/policy-rc.d
policy_ours=false
# Debian's maintainer scripts start no service while policy-rc.d answers 101; one the machine
# already has is left as it is.
if $new_server && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# fbconncheck install-deps.sh: no service starts while packages install\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  policy_ours=true
fi
remove_policy() { if $policy_ours; then $sudo rm -f "$policy"; fi; }
trap remove_policy EXIT

$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

if $new_server && [ -d /run/systemd/system ] && systemctl cat "$service" >/dev/null 2>&1; then
  $sudo systemctl disable --now --quiet "$service" || true
  echo "install-deps.sh: $server is installed for its files; its service $service is stopped and" \
    "disabled, as the machine had none (sudo systemctl enable --now $service starts it)"
fi
