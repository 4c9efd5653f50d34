#!/usr/bin/env bash
# Rows per second of one large fetch: redori against redori-server over loopback
# TCP and over an IPC socket (and the ratio of the two), beside psql against a local
# PostgreSQL and the sqlite3 command line, all on the same rows. Run by hand: bench/server/fetch.sh [ROWS] (default 200000).
# PostgreSQL is installed with apt-get when it is absent (as root); without
# it, or without sqlite3, that line is left out.
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=${1:-200000}
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target redori redori-server >/dev/null
export ARDEN_HOME="$PWD/build/home"

work=$(mktemp -d)
server_pid=
pg_started=
cleanup() {
  [ -n "$server_pid" ] && { kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  [ -n "$pg_started" ] && runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

gen="WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < $rows) SELECT x, 'name ' || x, x * 1.5, 'some constant text' FROM n"
now() { date +%s.%N; }
rate() { awk -v r="$rows" -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", r / (b - a) }'; }

# redori through redori-server.
printf '%s\n' "CREATE TABLE big (id NUMBER(10), name VARCHAR2(30), val NUMBER(12,2), pad VARCHAR2(30))" \
  "INSERT INTO big $gen" >"$work/load.sql"
build/bin/redori-server init --data "$work/db" --user bench/bench --script "$work/load.sql"
mkfifo "$work/out"
build/bin/redori-server serve --data "$work/db" --listen 127.0.0.1:0 --ipc bench \
  --ipc-dir "$work/ipc" >"$work/out" 2>/dev/null &
server_pid=$!
exec 3<"$work/out"
read -r line <&3
read -r _ <&3
addr=${line#listening on }
mkdir -p "$work/admin"
{
  printf 'bench = (DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=%s)(PORT=%s)))\n' "${addr%:*}" "${addr##*:}"
  printf 'benchipc = (DESCRIPTION=(ADDRESS=(PROTOCOL=IPC)(KEY=bench)))\n'
} >"$work/admin/ardnames.conf"
printf 'ipc.directory = %s\n' "$work/ipc" >"$work/admin/ardnet.conf"
# fetch ALIAS LABEL: prints the rate and leaves it in $r_fetch.
fetch() {
  local t0 t1 got
  t0=$(now)
  printf 'connect bench/bench@%s\nsexec=SELECT id, name, val, pad FROM big\nEXIT\n' "$1" |
    ANS_ADMIN="$work/admin" build/bin/redori >"$work/redori.out"
  t1=$(now)
  got=$(grep -o 'name [0-9]*' "$work/redori.out" | wc -l || true)
  r_fetch=
  if [ "$got" -eq "$rows" ]; then
    r_fetch=$(rate "$t0" "$t1")
    echo "$2 $r_fetch rows/s"
  else
    echo "$2 fetched $got of $rows rows; no rate (first lines of its output:)"
    head -5 "$work/redori.out"
  fi
}
fetch bench "redori + redori-server: "
r_redori=$r_fetch
fetch benchipc "the same over IPC:      "
r_ipc=$r_fetch

# sqlite3 on the same rows.
r_sqlite=
if command -v sqlite3 >/dev/null; then
  sqlite3 "$work/plain.db" "CREATE TABLE big (id INTEGER, name TEXT, val REAL, pad TEXT); INSERT INTO big $gen;"
  t0=$(now)
  sqlite3 "$work/plain.db" "SELECT id, name, val, pad FROM big" >/dev/null
  t1=$(now)
  r_sqlite=$(rate "$t0" "$t1")
  echo "sqlite3:                $r_sqlite rows/s"
fi

# psql against a throw-away PostgreSQL cluster.
r_pg=
if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql >/dev/null || true
fi
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
if [ -n "$pgbin" ] && [ -x "$pgbin/initdb" ] && [ "$(id -u)" -eq 0 ]; then
  chown postgres "$work"
  runuser -u postgres -- "$pgbin/initdb" -D "$work/pg" -A trust >/dev/null
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg" -o "-k $work -c listen_addresses=''" -w start >/dev/null
  pg_started=1
  psql=(runuser -u postgres -- psql -h "$work" -d postgres -qAt)
  "${psql[@]}" -c "CREATE TABLE big AS SELECT x AS id, 'name ' || x AS name, x * 1.5 AS val, 'some constant text' AS pad FROM generate_series(1, $rows) x"
  t0=$(now)
  "${psql[@]}" -c "SELECT id, name, val, pad FROM big" >/dev/null
  t1=$(now)
  r_pg=$(rate "$t0" "$t1")
  echo "psql + PostgreSQL:      $r_pg rows/s"
fi

[ -n "$r_redori" ] && [ -n "$r_ipc" ] && awk -v a="$r_ipc" -v b="$r_redori" 'BEGIN { printf "IPC / TCP:              %.2f\n", a / b }'
[ -n "$r_redori" ] && [ -n "$r_sqlite" ] && awk -v a="$r_redori" -v b="$r_sqlite" 'BEGIN { printf "redori / sqlite3:       %.2f\n", a / b }'
[ -n "$r_redori" ] && [ -n "$r_pg" ] && awk -v a="$r_redori" -v b="$r_pg" 'BEGIN { printf "redori / psql:          %.2f\n", a / b }'
exit 0
