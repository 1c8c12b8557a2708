#!/usr/bin/env bash
# The Debian package as a user gets it: built with scripts/package.sh, installed with apt, the
# installed /usr/bin/fbconncheck run end to end (the e2e test binary's case that attaches through
# UIB and the embedded engine), its manual page, desktop entry and AppStream metainfo checked,
# lintian asked for errors; then purged, and every file it had installed must be gone.
# Usage: package_test.sh [E2E_TEST_BINARY]   (default build/tests/e2e/e2e_tests)
# Needs root to install a package: skipped otherwise. Refuses to run where a fbconncheck package
# is already installed, so that a user's own install is never replaced or removed.
set -euo pipefail
cd "$(dirname "$0")/../.."
e2e=$(realpath -m "${1:-build/tests/e2e/e2e_tests}")

if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: installing a package needs root"
  exit 0
fi
# Empty or "not-installed" when nothing of the package is on the machine.
package_state() { dpkg-query -W -f='${db:Status-Status}' fbconncheck 2>/dev/null || true; }
absent() { case "$(package_state)" in "" | not-installed) return 0 ;; *) return 1 ;; esac; }
if ! absent; then
  echo "package test refused: a fbconncheck package is already on this machine ($(package_state))" >&2
  exit 1
fi
[ -x "$e2e" ] || { echo "package test: no end-to-end test binary at $e2e" >&2; exit 1; }

export DEBIAN_FRONTEND=noninteractive
package_log=$(mktemp)
e2e_log=$(mktemp)
trap 'rm -f "$package_log" "$e2e_log"; absent || apt-get purge -y -qq fbconncheck' EXIT

scripts/package.sh | tee "$package_log"
deb=$(tail -n 1 "$package_log")

status=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; status=1; fi
}

apt-get install -y -qq "$deb"
mapfile -t installed_files < <(dpkg -L fbconncheck | while read -r path; do
  if [ -f "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done)

runs_installed_program() {
  local rc=0
  FBCC_PROGRAM_UNDER_TEST=/usr/bin/fbconncheck "$e2e" \
    --gtest_filter='Cases/ConnectionCheckRun.*/ReachableThroughUibEmbedded' >"$e2e_log" 2>&1 || rc=$?
  cat "$e2e_log"
  # A filter that matches nothing, or a skipped case, would pass too: the one case must have run.
  [ "$rc" -eq 0 ] && grep -q '^\[  PASSED  \] 1 test\.' "$e2e_log"
}
check "the installed program shows \"UIB: Successful connection to the database.\"" runs_installed_program
check "man finds the installed page" test "$(man -w fbconncheck)" = /usr/share/man/man1/fbconncheck.1.gz
check "the installed page renders without warnings" \
  test -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings fbconncheck 2>&1 >/dev/null)"
check "desktop-file-validate accepts the installed entry" \
  desktop-file-validate /usr/share/applications/fbconncheck.desktop
metainfo=$(printf '%s\n' "${installed_files[@]}" | grep '^/usr/share/metainfo/[^/]*\.metainfo\.xml$' || true)
check "the AppStream metainfo is installed under /usr/share/metainfo" test -n "$metainfo"
check "appstreamcli accepts the installed metainfo" appstreamcli validate --no-net "${metainfo:-/nonexistent}"
check "the metainfo's release is the package's version" \
  grep -q "<release version=\"$(dpkg-query -W -f='${Version}' fbconncheck)\"" "${metainfo:-/nonexistent}"
check "lintian reports no error" lintian --info --pedantic --fail-on error "$deb"

apt-get purge -y -qq fbconncheck
left=()
for path in "${installed_files[@]}"; do
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done
check "purging removes the package" absent
check "none of the files it installed is left" test ${#left[@]} -eq 0
[ ${#left[@]} -eq 0 ] || printf 'left behind: %s\n' "${left[@]}"
exit "$status"
