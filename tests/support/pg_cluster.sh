#!/bin/bash
# A throw-away PostgreSQL cluster for the tests that run redori-server on
# PostgreSQL: "start DIR" makes and starts it, "stop DIR" stops it and removes
# DIR. It listens only on a socket in DIR/sock (no TCP port to collide with),
# runs as the unprivileged user postgres when started as root, and has a role
# redori (password "redori-secret", may create databases) that logs on with
# its password; everyone else is refused. When PostgreSQL is not installed,
# start prints a notice and exits 0 without a cluster, and the tests that
# need it skip.
set -u
cmd=${1:-} dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: pg_cluster.sh start|stop DIR" >&2; exit 2; }
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case $cmd in
start)
  if [ -z "$pgbin" ] || [ ! -x "$pgbin/initdb" ] || { [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; }; then
    echo "NOTICE: PostgreSQL is not installed; the tests on PostgreSQL are skipped"
    exit 0
  fi
  "$0" stop "$dir" >/dev/null 2>&1
  mkdir -p "$dir/sock" || exit 1
  [ "$(id -u)" -eq 0 ] && chown -R postgres "$dir"
  chmod 0755 "$dir"
  as_owner "$pgbin/initdb" -D "$dir/data" -U postgres --auth-local=peer -E UTF8 --locale=C.UTF-8 \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  cat >"$dir/data/pg_hba.conf" <<HBA
local all postgres peer
local all all scram-sha-256
HBA
  as_owner "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-k $dir/sock -c listen_addresses='' -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
    start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
  as_owner "$pgbin/psql" -h "$dir/sock" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE redori LOGIN CREATEDB PASSWORD 'redori-secret'" >/dev/null || exit 1
  chmod 0755 "$dir/sock"
  echo "PostgreSQL cluster running in $dir (socket $dir/sock)"
  ;;
stop)
  if [ -n "$pgbin" ] && [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$pgbin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: pg_cluster.sh start|stop DIR" >&2
  exit 2
  ;;
esac
