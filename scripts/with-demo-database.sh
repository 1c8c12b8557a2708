#!/usr/bin/env bash
# Runs a command in a private mount namespace where a throwaway database, made with the embedded
# engine, sits at the path the main window's definition (forms/fm_main.form) configures, owned by
# the user it names: a tmpfs over the top folder of that path (/home) that exists only inside the
# namespace, so nothing outside it changes. Needs root (or sudo).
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
top=/$(echo "$database" | cut -d/ -f2)

mount -t tmpfs -o mode=0755 fbconncheck-demo "$top"
mkdir -p "$(dirname "$database")"
echo "create database '$database' user '$user' default character set UTF8;" | isql-fb -quiet >/dev/null
exec "$@"
