#!/usr/bin/env bash
# Starts or stops a throw-away PostgreSQL 15 cluster on a loopback port.
#   pg-test-cluster.sh start DIR   prints the connection string
#   pg-test-cluster.sh stop DIR
# PostgreSQL refuses to run as root, so as root the cluster runs as the
# "postgres" system user that the server package creates.
set -euo pipefail

PGBIN=/usr/lib/postgresql/15/bin
cmd=${1:?start|stop}
dir=${2:?directory}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres "$dir"; fi
    superuser=$( [ "$(id -u)" -eq 0 ] && echo postgres || id -un )
    as_owner "$PGBIN/initdb" -D "$dir/data" -U "$superuser" -A trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    # A free port: let the kernel pick one.
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    as_owner "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c max_connections=400 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
      start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    echo "postgres://$superuser@127.0.0.1:$port/postgres?sslmode=disable"
    ;;
  stop)
    if [ -d "$dir/data" ]; then
      as_owner "$PGBIN/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
