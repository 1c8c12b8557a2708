#!/usr/bin/env bash
# Runs a command in a private mount namespace where a throwaway database, made with the embedded
# engine, sits at the path the main window's definition (forms/fm_main.form) configures. The
# database's folder is made to appear there (add-folder.sh: whatever the machine has around it,
# a checkout under /home included, stays in view) and gets a tmpfs of its own, so that nothing
# outside the namespace changes. Needs root (or sudo).
# Usage: with-demo-database.sh command [args...]
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo --preserve-env=DISPLAY,XAUTHORITY"
  exec $sudo unshare --mount --propagation private "$0" --inside "$@"
fi
shift

# The value of `key` in the form's [UIBDataBase1: ...] section.
form_setting() {
  awk -v key="$1" '
    /^\[/ { inside = ($0 ~ /^\[UIBDataBase1:/) ; next }
    inside && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }
  ' "$(dirname "$0")/../forms/fm_main.form"
}
database=$(form_setting DatabaseName)
user=$(form_setting UserName)
case $database in
  /?*/?*) ;;
  *) echo "with-demo-database.sh: the form's DatabaseName '$database' is not a path below a top folder" >&2; exit 1 ;;
esac
folder=$(dirname "$database")

"$(dirname "$0")/add-folder.sh" "$folder"
mount -t tmpfs -o mode=0755 fbconncheck-demo "$folder"
echo "create database '$database' user '$user' default character set UTF8;" | isql-fb -quiet >/dev/null
exec "$@"
