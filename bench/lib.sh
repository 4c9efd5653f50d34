# shellcheck shell=bash
# The set-up the hand-run comparison benchmarks share (bench/peers,
# bench/server/fetch.sh): building redori, a throw-away redori-server, and a
# throw-away PostgreSQL cluster for psql. Source it from bash with the
# repository root as the current directory; bench_start first.

# bench_start [DIR]: builds what is measured in build/, or takes the binaries in
# DIR/bin and the installation in DIR/home as they are (a copy of an earlier
# build, to compare with); makes the work folder and arranges that everything
# started here is stopped and removed on exit. Sets bench_bin.
bench_start() {
  local dir=${1:-}
  if [ -z "$dir" ]; then
    dir=build
    [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j2 --target redori redori-server >/dev/null
  fi
  dir=$(cd "$dir" && pwd)
  bench_bin="$dir/bin"
  export ARDEN_HOME="$dir/home"
  bench_work=$(mktemp -d)
  # PostgreSQL runs as another user when this runs as root; it only passes through.
  chmod 711 "$bench_work"
  bench_server_pid=
  bench_pg_data=
  trap bench_stop EXIT
}

bench_stop() {
  if [ -n "$bench_server_pid" ]; then
    kill -TERM "$bench_server_pid" 2>/dev/null || true
    wait "$bench_server_pid" 2>/dev/null || true
  fi
  [ -n "$bench_pg_data" ] && bench_as_pg "$bench_pgbin/pg_ctl" -D "$bench_pg_data" -m fast stop >/dev/null 2>&1
  # BENCH_KEEP=1 keeps the work folder (the inputs, the last outputs, the times) to look into.
  if [ -n "${BENCH_KEEP:-}" ]; then echo "kept $bench_work" >&2; else rm -rf "$bench_work"; fi
}

# bench_serve SCRIPT [INIT-OPTION...]: a database made by `redori-server init`
# running SCRIPT (with the options given, say an engine), served on a free
# loopback port and an IPC key. Sets bench_server_pid and
# ANS_ADMIN with the aliases "bench" (TCP) and "benchipc" (IPC); the user is
# bench/bench.
bench_serve() {
  local line script=$1
  shift
  "$bench_bin/redori-server" init --data "$bench_work/db" --user bench/bench --script "$script" "$@"
  mkfifo "$bench_work/listening"
  "$bench_bin/redori-server" serve --data "$bench_work/db" --listen 127.0.0.1:0 --ipc bench \
    --ipc-dir "$bench_work/ipc" >"$bench_work/listening" 2>/dev/null &
  bench_server_pid=$!
  exec 3<"$bench_work/listening"
  read -r line <&3
  read -r _ <&3  # the IPC line
  local addr=${line#listening on }
  mkdir -p "$bench_work/admin"
  {
    printf 'bench = (DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=%s)(PORT=%s)))\n' "${addr%:*}" "${addr##*:}"
    printf 'benchipc = (DESCRIPTION=(ADDRESS=(PROTOCOL=IPC)(KEY=bench)))\n'
  } >"$bench_work/admin/ardnames.conf"
  printf 'ipc.directory = %s\n' "$bench_work/ipc" >"$bench_work/admin/ardnet.conf"
  export ANS_ADMIN="$bench_work/admin"
}

# CPU seconds (user + system) redori-server has used so far, all its threads.
bench_server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$bench_server_pid/stat"
}

# CPU seconds PostgreSQL has used so far: the postmaster and every backend that
# has ended (a connection's backend is its child).
bench_pg_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15 + $16 + $17) / hz }' \
    "/proc/$(head -1 "$bench_pg_data/postmaster.pid")/stat"
}

bench_as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# A PostgreSQL cluster of its own on a private socket folder, no TCP. Installs
# PostgreSQL with apt-get when it is absent and this runs as root. Sets
# bench_psql (the psql command line, quiet, unaligned, no startup file) and
# bench_pgbin; returns 1 when PostgreSQL cannot be had.
bench_pg_start() {
  if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql >/dev/null || true
  fi
  bench_pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
  [ -n "$bench_pgbin" ] && [ -x "$bench_pgbin/initdb" ] || return 1
  mkdir -p "$bench_work/pg" "$bench_work/pgsock"
  [ "$(id -u)" -eq 0 ] && chown postgres "$bench_work/pg" "$bench_work/pgsock"
  bench_as_pg "$bench_pgbin/initdb" -D "$bench_work/pg/data" -A trust -U bench >/dev/null
  bench_as_pg "$bench_pgbin/pg_ctl" -D "$bench_work/pg/data" -l "$bench_work/pg/log" \
    -o "-k $bench_work/pgsock -c listen_addresses=''" -w start >/dev/null
  bench_pg_data="$bench_work/pg/data"
  bench_pg_sock="$bench_work/pgsock"
  # shellcheck disable=SC2034 # used by the scripts that source this file
  bench_psql=(psql -X -q -h "$bench_pg_sock" -U bench -d postgres)
}
