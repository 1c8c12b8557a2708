#!/usr/bin/env bash
# scripts/add-folder.sh as the demo, the tests and the benchmarks use it, in a private mount
# namespace: a missing folder appears below a folder that holds a user's files, and those stay in
# view as the same files (a home folder of mode 0700, a hidden file, a link, a named pipe, a mount
# below an entry), written through to the real ones; a folder that exists is left alone; after the
# namespace is gone, the real tree holds what was written and nothing of the added folder.
# Usage: add_folder_test.sh PATH/TO/add-folder.sh
set -uo pipefail
script=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root for a private mount namespace"
  exit 77
fi
work=$(mktemp -d /tmp/fbcc-add-folder-test.XXXXXX)
trap 'umount -R "$work/top/home/alice/mounted" 2>/dev/null; rm -rf "$work"' EXIT
top=$work/top
mkdir -p "$top/home/alice/src" "$top/home/alice/mounted" "$top/other"
echo checkout >"$top/home/alice/src/file"
echo hidden >"$top/home/.profile"
ln -s ../other "$top/home/link"
mkfifo "$top/home/pipe"
chown 1234:1234 "$top/home/alice"
chmod 0700 "$top/home/alice"
chmod 0751 "$top/home"
# A file system mounted below an entry, outside the namespace as a user's own would be.
mount -t tmpfs fbcc-add-folder-test "$top/home/alice/mounted"
echo inside-a-mount >"$top/home/alice/mounted/marker"

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

results=$(unshare --mount --propagation private bash -s "$script" "$top" <<'INNER'
script=$1 top=$2
say() { echo "$1=$2"; }
"$script" "$top/home/vardek/progs/data"; say status $?
say made "$([ -d "$top/home/vardek/progs/data" ] && echo yes)"
say made_mode "$(stat -c %a:%u "$top/home/vardek" "$top/home/vardek/progs/data" | paste -sd' ')"
say home_mode "$(stat -c %a "$top/home")"
say entries "$(cd "$top/home" && ls -A | sort | paste -sd' ')"
say checkout "$(cat "$top/home/alice/src/file")"
say alice "$(stat -c %a:%u "$top/home/alice")"
say hidden "$(cat "$top/home/.profile")"
say link "$(readlink "$top/home/link")"
say pipe "$(stat -c %F "$top/home/pipe")"
say mounted "$(cat "$top/home/alice/mounted/marker")"
echo written >"$top/home/alice/src/new"
mounts=$(findmnt -rn | wc -l)
"$script" "$top/home/vardek/progs"; say again $?
say remounted "$((mounts - $(findmnt -rn | wc -l)))"
"$script" relative/path >/dev/null 2>&1; say relative $?
"$script" "$top/home/.profile/below" >/dev/null 2>&1; say in_the_way $?
INNER
)
value() { sed -n "s/^$1=//p" <<<"$results"; }
check "the folder is made" [ "$(value status):$(value made)" = 0:yes ]
check "the folders made are root's, mode 0755" [ "$(value made_mode)" = "755:0 755:0" ]
check "the folder above keeps its mode" [ "$(value home_mode)" = 751 ]
check "every entry stays in view" [ "$(value entries)" = ".profile alice link pipe vardek" ]
check "a file below an entry reads the same" [ "$(value checkout)" = checkout ]
check "a folder keeps its owner and mode" [ "$(value alice)" = 700:1234 ]
check "a hidden file reads the same" [ "$(value hidden)" = hidden ]
check "a link points where it did" [ "$(value link)" = ../other ]
check "a named pipe stays one" [ "$(value pipe)" = fifo ]
check "a mount below an entry stays in view" [ "$(value mounted)" = inside-a-mount ]
check "a folder that exists is left alone" [ "$(value again):$(value remounted)" = 0:0 ]
check "a relative path is refused" [ "$(value relative)" = 2 ]
check "a file in the way is refused" [ "$(value in_the_way)" = 1 ]
check "what was written reaches the real file" [ "$(cat "$top/home/alice/src/new" 2>/dev/null)" = written ]
check "nothing of the added folder is left outside" [ ! -e "$top/home/vardek" ]
check "no staging folder is left" [ -z "$(find /run /tmp /dev/shm -maxdepth 1 -name 'fbcc-add-folder.*' 2>/dev/null)" ]
echo "$failures failed"
[ "$failures" -eq 0 ]
