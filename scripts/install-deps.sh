#!/usr/bin/env bash
# Installs what building, running and testing fbconncheck needs on Debian 12 (as root, or with sudo).
set -euo pipefail
packages=(
  build-essential cmake pkg-config libgtest-dev libbenchmark-dev
  libgtk2.0-dev libgdk-pixbuf2.0-bin librsvg2-bin
  firebird-dev libfbclient2 firebird3.0-server firebird3.0-server-core firebird3.0-utils
  xvfb openbox xdotool x11-utils x11-xserver-utils imagemagick util-linux tesseract-ocr tesseract-ocr-eng
  dpkg-dev lintian desktop-file-utils file man-db groff-base
  # the package test sets a user's installed fbconncheck aside as a .deb and puts it back after
  dpkg-repack
  # the translations (po/): catalogues, the manual page's, and the locales the tests make
  gettext po4a locales
  dbus-daemon dbus-bin at-spi2-core libgail-common libatk-adaptor python3-pyatspi appstream
  # a client file on a file system whose reads wait (tests/e2e/stalling_view.py)
  python3-fusepy
  # the fuzzing targets (scripts/fuzz.sh): clang, its libFuzzer and sanitizer runtimes (not pulled in
  # by clang on Debian 12), and the symbolizer that names the lines of a sanitizer's report
  clang libclang-rt-14-dev llvm-14
  # what the Firebird 4.0.3 and 5.0.3 trees of the tests (shared/firebird-*/) are built against
  libtommath1 libtomcrypt1 libicu72 libedit2 libtinfo6 libgmp10 libbsd0
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# The server package would start a system-wide server where systemd runs; the tests start their own.
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
