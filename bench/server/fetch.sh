#!/usr/bin/env bash
# The quick check of one figure: rows per second of one large fetch, redori
# against redori-server over loopback TCP and over an IPC socket (and the ratio
# of the two), beside psql against a throw-away PostgreSQL and the sqlite3
# command line, all on the same rows, one run each. bench/peers measures every
# figure, interleaved over several rounds. Run by hand:
# bench/server/fetch.sh [ROWS] (default 200000). PostgreSQL is installed with
# apt-get when it is absent (as root); without it, or without sqlite3, that line
# is left out.
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=${1:-200000}
. bench/lib.sh
bench_start
w=$bench_work

gen="WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < $rows) SELECT x, 'name ' || x, x * 1.5, 'some constant text' FROM n"
now() { date +%s.%N; }
rate() { awk -v r="$rows" -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", r / (b - a) }'; }

# redori through redori-server.
printf '%s\n' "CREATE TABLE big (id NUMBER(10), name VARCHAR2(30), val NUMBER(12,2), pad VARCHAR2(30))" \
  "INSERT INTO big $gen" >"$w/load.sql"
bench_serve "$w/load.sql"
# fetch ALIAS LABEL: prints the rate and leaves it in $r_fetch.
fetch() {
  local t0 t1 got
  t0=$(now)
  printf 'connect bench/bench@%s\nsexec=SELECT id, name, val, pad FROM big\nEXIT\n' "$1" |
    "$bench_bin/redori" >"$w/redori.out"
  t1=$(now)
  got=$(grep -o 'name [0-9]*' "$w/redori.out" | wc -l || true)
  r_fetch=
  if [ "$got" -eq "$rows" ]; then
    r_fetch=$(rate "$t0" "$t1")
    echo "$2 $r_fetch rows/s"
  else
    echo "$2 fetched $got of $rows rows; no rate (first lines of its output:)"
    head -5 "$w/redori.out"
  fi
}
fetch bench "redori + redori-server: "
r_redori=$r_fetch
fetch benchipc "the same over IPC:      "
r_ipc=$r_fetch

# sqlite3 on the same rows.
r_sqlite=
if command -v sqlite3 >/dev/null; then
  sqlite3 "$w/plain.db" "CREATE TABLE big (id INTEGER, name TEXT, val REAL, pad TEXT); INSERT INTO big $gen;"
  t0=$(now)
  sqlite3 "$w/plain.db" "SELECT id, name, val, pad FROM big" >/dev/null
  t1=$(now)
  r_sqlite=$(rate "$t0" "$t1")
  echo "sqlite3:                $r_sqlite rows/s"
fi

# psql against a throw-away PostgreSQL cluster.
r_pg=
if bench_pg_start; then
  "${bench_psql[@]}" -c "CREATE TABLE big AS SELECT x AS id, 'name ' || x AS name, x * 1.5 AS val, 'some constant text' AS pad FROM generate_series(1, $rows) x"
  t0=$(now)
  "${bench_psql[@]}" -At -c "SELECT id, name, val, pad FROM big" >/dev/null
  t1=$(now)
  r_pg=$(rate "$t0" "$t1")
  echo "psql + PostgreSQL:      $r_pg rows/s"
fi

[ -n "$r_redori" ] && [ -n "$r_ipc" ] && awk -v a="$r_ipc" -v b="$r_redori" 'BEGIN { printf "IPC / TCP:              %.2f\n", a / b }'
[ -n "$r_redori" ] && [ -n "$r_sqlite" ] && awk -v a="$r_redori" -v b="$r_sqlite" 'BEGIN { printf "redori / sqlite3:       %.2f\n", a / b }'
[ -n "$r_redori" ] && [ -n "$r_pg" ] && awk -v a="$r_redori" -v b="$r_pg" 'BEGIN { printf "redori / psql:          %.2f\n", a / b }'
exit 0
