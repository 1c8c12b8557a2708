#!/usr/bin/env bash
# Builds the Debian package fbconncheck_<version>_<arch>.deb from this tree, in build-package/,
# and prints its absolute path as the last line. Installs what building it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${FBCC_DEPS_READY:-}" ] || scripts/install-deps.sh package
build=build-package

# Debian's own compiler and linker flags with every hardening feature (fortified functions,
# stack protector, read-only relocations bound at start-up; PIE is the compiler's default).
# CMake reads no CPPFLAGS, so the preprocessor's flags go along with the compiler's.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DFBCC_TESTS=OFF -DFBCC_BENCH=OFF -DFBCC_GUI=ON -DFBCC_SANITIZE=OFF \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)"
cmake --build "$build" -j"$(nproc)"

rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$PWD/$build/fbconncheck_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "package.sh: CPack did not make $deb" >&2; exit 1; }
echo "$deb"
