#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the prefix elsewhere (an
# installed tree must not remember where it was put), then uses it as a user
# would: the installed server serves, the installed redori connects with the
# installed home, and a program of its own finds the client library with
# find_package and with pkg-config, logs on and fetches a row.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CXX [EXTRA_LINK_FLAGS]
set -euo pipefail
build=$1 src=$2 cxx=$3 link_flags=${4:-}
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$work/stage" >/dev/null
mv "$work/stage" "$work/p"
p=$work/p

for f in bin/redori bin/redori-server lib/libredori-client.a include/redori/oci.h \
         lib/cmake/Redori/RedoriConfig.cmake lib/cmake/Redori/RedoriConfigVersion.cmake \
         lib/pkgconfig/redori.pc share/man/man1/redori.1 share/man/man1/redori-server.1; do
  [ -f "$p/$f" ] || fail "$f is not installed"
done
[ -x "$p/bin/redori" ] && [ -x "$p/bin/redori-server" ] || fail "programs are not executable"
diff -r "$build/home" "$p/share/redori" || fail "share/redori differs from the build's home"

# A server from the installed tree, on a free loopback port.
export ARDEN_HOME=$p/share/redori
"$p/bin/redori-server" init --data "$work/db" --user demo/demo >/dev/null
mkfifo "$work/out"
"$p/bin/redori-server" serve --data "$work/db" --listen 127.0.0.1:0 >"$work/out" 2>"$work/server.log" &
server_pid=$!
read -r line <"$work/out" || true
case "$line" in
  "listening on "*) addr=${line#listening on } ;;
  *) cat "$work/server.log" >&2; fail "the installed redori-server did not start" ;;
esac

got=$(printf 'connect demo/demo@%s\nsexec=SELECT dummy FROM dual\nEXIT\n' "$addr" | "$p/bin/redori")
want=$'REDORI>\nConnected.\nREDORI>\nX~|;\nREDORI>\nREDORI>\nConnection Closed.'
[ "$got" = "$want" ] || fail "installed redori answered:"$'\n'"$got"
# Without ARDEN_HOME the installed redori finds its home beside itself.
got=$(printf 'connect demo/demo@%s\nsexec=SELECT dummy FROM dual\nEXIT\n' "$addr" |
  env -u ARDEN_HOME "$p/bin/redori")
[ "$got" = "$want" ] || fail "installed redori without ARDEN_HOME answered:"$'\n'"$got"

# find_package(Redori) in a project of its own.
cmake -S "$src/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$p" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "the consumer project does not configure"; }
cmake --build "$work/consumer" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "the consumer project does not build"; }
got=$("$work/consumer/consumer" demo demo "$addr") || true
[ "$got" = "fetched X" ] || fail "consumer (find_package) printed: $got"
got=$("$work/consumer/consumer" demo wrong "$addr") || true
[ "$got" = "olog failed: 1017" ] || fail "consumer with a wrong password printed: $got"

# pkg-config, the way a Makefile uses it.
export PKG_CONFIG_PATH=$p/lib/pkgconfig
cflags=$(pkg-config --cflags redori) || fail "pkg-config knows no redori"
libs=$(pkg-config --libs redori)
[ "$(pkg-config --modversion redori)" = "0.1" ] || fail "redori.pc has the wrong version"
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++20 $cflags "$src/consumer/consumer.cpp" -o "$work/pc_consumer" $link_flags $libs ||
  fail "the consumer does not build with pkg-config's flags"
got=$("$work/pc_consumer" demo demo "$addr") || true
[ "$got" = "fetched X" ] || fail "consumer (pkg-config) printed: $got"
echo "install test: passed"
