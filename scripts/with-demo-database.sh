#!/usr/bin/env bash
# Runs a command in a private mount namespace where a throwaway database, made with the embedded
# engine, sits at the configured path /home/vardek/progs/data/test.fdb: a tmpfs over /home that
# exists only inside the namespace, so nothing outside it changes. Needs root (or sudo).
# Usage: with-demo-database.sh command [args...]
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo --preserve-env=DISPLAY,XAUTHORITY"
  exec $sudo unshare --mount --propagation private "$0" --inside "$@"
fi
shift
mount -t tmpfs -o mode=0755 fbconncheck-demo /home
mkdir -p /home/vardek/progs/data
echo "create database '/home/vardek/progs/data/test.fdb' user 'SYSDBA' default character set UTF8;" |
  isql-fb -quiet >/dev/null
exec "$@"
