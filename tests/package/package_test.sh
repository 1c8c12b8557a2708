#!/usr/bin/env bash
# The Debian package as a user gets it: built with scripts/package.sh, installed with apt, the
# installed /usr/bin/fbconncheck run end to end through the installed client host (the e2e test
# binary's case that attaches through UIB and the embedded engine, and its case where the first
# layer finds no client and the second attaches through a server, watched from outside to see that
# the attach comes from /usr/libexec/fbconncheck/fbconncheck-client-host, a child of the installed
# program), both programs checked stripped and hardened, its manual page, desktop entry and
# AppStream metainfo checked, in English and translated, with the catalogues, lintian asked for
# errors; then purged, and every file it had installed must be gone.
# Usage: package_test.sh [E2E_TEST_BINARY]   (default build/tests/e2e/e2e_tests)
# Needs root to install a package: skipped otherwise, and failed instead under CI=true, where a
# skip would hide that the package went untested. A fbconncheck package that is already installed
# (a user's own) is set aside first and put back at the end, apt's manual or automatic mark as it was.
set -euo pipefail
cd "$(dirname "$0")/../.."
e2e=$(realpath -m "${1:-build/tests/e2e/e2e_tests}")

program=/usr/bin/fbconncheck
host=/usr/libexec/fbconncheck/fbconncheck-client-host

skip() {
  if [ "${CI:-}" = true ]; then
    echo "package test FAILED: it would be skipped under CI: $1" >&2
    exit 1
  fi
  echo "package test skipped: $1"
  exit 0
}

if [ "$(id -u)" -ne 0 ]; then
  skip "installing a package needs root"
fi
# Empty or "not-installed" when nothing of the package is on the machine.
package_state() { dpkg-query -W -f='${db:Status-Status}' fbconncheck 2>/dev/null || true; }
absent() { case "$(package_state)" in "" | not-installed) return 0 ;; *) return 1 ;; esac; }
[ -x "$e2e" ] || { echo "package test: no end-to-end test binary at $e2e" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive

# A package half installed or removed with its configuration left is the user's to settle.
set_aside=""
if ! absent; then
  if [ "$(package_state)" != installed ]; then
    echo "package test refused: the fbconncheck package on this machine is $(package_state)" >&2
    exit 1
  fi
  set_aside=$(mktemp -d /var/tmp/fbconncheck-set-aside.XXXXXX)
  (cd "$set_aside" && dpkg-repack fbconncheck >/dev/null)
  apt-mark showauto fbconncheck >"$set_aside/auto"
  echo "package test: the installed $(dpkg-query -W -f='${Version}' fbconncheck) is set aside in $set_aside until the end"
  apt-get purge -y -qq fbconncheck
fi
put_back() {
  [ -n "$set_aside" ] || return 0
  if apt-get install -y -qq "$set_aside"/fbconncheck_*.deb >/dev/null; then
    if [ -s "$set_aside/auto" ]; then apt-mark auto fbconncheck >/dev/null; fi
    rm -rf "$set_aside"
    echo "package test: the package set aside is installed again"
  else
    echo "package test FAILED: the package set aside is not installed again; it is in $set_aside" >&2
    return 1
  fi
}

package_log=$(mktemp)
e2e_log=$(mktemp)
attaches_seen=$(mktemp)
watcher=""
trap 'rc=$?; [ -z "$watcher" ] || kill "$watcher" 2>/dev/null || true
rm -f "$package_log" "$e2e_log" "$attaches_seen"
{ absent || apt-get purge -y -qq fbconncheck; } || rc=1
put_back || rc=1; exit "$rc"' EXIT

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

# The installed program through one end-to-end case.
runs_installed_program() {
  local rc=0
  FBCC_PROGRAM_UNDER_TEST=$program "$e2e" --gtest_filter="$1" >"$e2e_log" 2>&1 || rc=$?
  cat "$e2e_log"
  # A filter that matches nothing, or a skipped case, would pass too: the one case must have run.
  [ "$rc" -eq 0 ] && grep -q '^\[  PASSED  \] 1 test\.' "$e2e_log"
}

# Until it is killed, writes a line for each TCP connection to a Firebird server (a process named
# firebird listens at its peer's port) held by the installed program, or by an installed client
# host that is the installed program's child, as "program PID PEER" or "host PID PARENT PEER".
# Hosts and programs of other builds running on the machine at the same time are left out.
watch_attaches() {
  local pid exe parent peer
  while :; do
    for pid in $(pgrep -x fbconncheck-cli) $(pgrep -x fbconncheck); do
      exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
      case "$exe" in
        "$host")
          parent=$(ps -o ppid= -p "$pid" | tr -d ' ') || continue
          [ "$(readlink "/proc/$parent/exe" 2>/dev/null)" = "$program" ] || continue
          ;;
        "$program") parent="" ;;
        *) continue ;;
      esac
      for peer in $(ss -tnpH state established | awk -v p="pid=$pid," 'index($0, p) { print $4 }'); do
        ss -tlnpH "sport = :${peer##*:}" | grep -q '(("firebird",' || continue
        if [ -n "$parent" ]; then echo "host $pid $parent $peer"; else echo "program $pid $peer"; fi
      done
    done
    sleep 0.1
  done
}

# The first layer finds no client on the loader's path and fails; the second attaches through the
# suite's server, from the installed host and not from the program itself.
falls_back_through_the_installed_host() {
  local rc=0
  watch_attaches >"$attaches_seen" &
  watcher=$!
  runs_installed_program 'Cases/ConnectionCheckRun.*/NoClientOnLoaderPathButOneAtTheFullPath' || rc=1
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  watcher=""
  sort -u "$attaches_seen" | sed 's/^/connection seen: /'
  grep -q '^host ' "$attaches_seen" || { echo "no connection to the server from $host"; rc=1; }
  if grep -q '^program ' "$attaches_seen"; then echo "$program connected to the server itself"; rc=1; fi
  return "$rc"
}

# Stripped, and built with Debian's hardening: position-independent, relocations read-only and
# bound at start-up, stack protector, fortified functions.
hardened() {
  local file=$1 dynamic symbols
  dynamic=$(readelf -dW "$file")
  symbols=$(readelf --dyn-syms -W "$file")
  file -b "$file" | grep -q ', stripped' &&
    readelf -lW "$file" | grep -q GNU_RELRO &&
    grep -q 'BIND_NOW\|FLAGS_1.*NOW' <<<"$dynamic" &&
    grep -q 'FLAGS_1.*PIE' <<<"$dynamic" &&
    grep -q '__stack_chk_fail' <<<"$symbols" &&
    grep -q '__[a-z_]*_chk@' <<<"$symbols"
}

check "the client host is installed at $host" test -x "$host"
check "the program is stripped and hardened" hardened "$program"
check "the client host is stripped and hardened" hardened "$host"
check "the installed program shows \"UIB: Successful connection to the database.\"" \
  runs_installed_program 'Cases/ConnectionCheckRun.*/ReachableThroughUibEmbedded'
check "the installed program falls back to \"ZEOS: Successful connection to the database.\" through $host" \
  falls_back_through_the_installed_host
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
# In the user's language: the catalogues and the translated manual pages of every language of
# po/LINGUAS, the desktop entry and the metainfo with their translations, and the installed
# program finding its catalogue (in a German locale made here, in a folder of the test's own).
mapfile -t languages < <(grep -v '^#' po/LINGUAS)
for language in "${languages[@]}"; do
  check "the $language catalogue is installed" test -f "/usr/share/locale/$language/LC_MESSAGES/fbconncheck.mo"
  check "man -L $language finds the installed $language page" \
    test "$(man -w -L "$language" fbconncheck)" = "/usr/share/man/$language/man1/fbconncheck.1.gz"
  check "the $language page renders without warnings" \
    test -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man -L "$language" --warnings fbconncheck 2>&1 >/dev/null)"
  check "the desktop entry's name is translated into $language" \
    grep -q "^Name\[$language\]=" /usr/share/applications/fbconncheck.desktop
  check "the metainfo's summary is translated into $language" \
    grep -q "<summary xml:lang=\"$language\">" "${metainfo:-/nonexistent}"
done
german_page() { LC_ALL=C.UTF-8 MANWIDTH=80 man -L de fbconncheck 2>/dev/null; }
check "man -L de shows the page in German" grep -q '^BESCHREIBUNG' <(german_page)
locales=$(mktemp -d)
localedef -i de_DE -f UTF-8 "$locales/de_DE.UTF-8" || true
check "the installed program's --help is in German in a German locale" \
  grep -q '^Prüft über zwei Client-Schichten (UIB, dann Zeos, falls UIB scheitert), ob sich als Benutzer' \
  <(env -u LANGUAGE LOCPATH="$locales" LC_ALL=de_DE.UTF-8 "$program" --help)
rm -rf "$locales"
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
