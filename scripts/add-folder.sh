#!/usr/bin/env bash
# Makes FOLDER exist in the calling process's mount namespace without hiding anything there: the
# deepest folder above it that exists is covered by a tmpfs that holds each of that folder's
# entries bound in place (the same files, writes and all, mounts below them included), and the
# missing folders are made in it, owned by root, mode 0755. A FOLDER that exists is left as it is.
# Run it as root, inside a private mount namespace (unshare --mount --propagation private): mounts
# made here must not reach the rest of the machine.
# Usage: add-folder.sh FOLDER
set -euo pipefail
umask 022
[ $# -eq 1 ] && [[ $1 == /* ]] || { echo "usage: add-folder.sh /ABSOLUTE/FOLDER" >&2; exit 2; }
folder=$(realpath -m "$1")
[ -d "$folder" ] && exit 0
above=$(dirname "$folder")
while [ ! -e "$above" ] && [ ! -L "$above" ]; do above=$(dirname "$above"); done
if [ ! -d "$above" ]; then
  echo "add-folder.sh: $above stands where a folder of $folder should be" >&2
  exit 1
fi
if [ "$above" = / ]; then
  echo "add-folder.sh: nothing above $folder exists but the root, which this does not cover" >&2
  exit 1
fi

# The tmpfs is filled where nothing covers it, then moved over the folder in one step.
staging=""
for base in /run /tmp /dev/shm; do
  case "$base/" in "$above/"*) continue ;; esac
  staging=$(mktemp -d "$base/fbcc-add-folder.XXXXXX") && break
done
[ -n "$staging" ] || { echo "add-folder.sh: no place to prepare the folder in" >&2; exit 1; }
cleanup() {
  mountpoint -q "$staging" && umount -l "$staging"
  rmdir "$staging" 2>/dev/null || true
}
trap cleanup EXIT

mount -t tmpfs -o "mode=$(stat -c %a "$above")" fbcc-add-folder "$staging"
chown --reference="$above" "$staging"
while IFS= read -r -d '' entry; do
  name=${entry##*/}
  if [ -L "$entry" ]; then
    cp -P --preserve=mode,ownership,timestamps "$entry" "$staging/$name"
  elif [ -d "$entry" ]; then
    mkdir "$staging/$name"
    mount --rbind "$entry" "$staging/$name"
  else
    : >"$staging/$name"
    mount --bind "$entry" "$staging/$name"
  fi
done < <(find "$above" -mindepth 1 -maxdepth 1 -print0)
mkdir -p -m 0755 "$staging/${folder#"$above"/}"
mount --move "$staging" "$above"
