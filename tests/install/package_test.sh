#!/usr/bin/env bash
# Builds the Debian package with CPack and checks what it holds: the programs,
# the installation home (the same files as the build's), the man pages and the
# client library, all under /usr; and that its dependencies were found.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package test: $*" >&2
  exit 1
}

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/redori_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single redori_*.deb: ${debs[*]}"
deb=${debs[0]}

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$work/files"
want=(usr/bin/redori usr/bin/redori-server usr/share/man/man1/redori.1 usr/share/man/man1/redori-server.1
      usr/lib/libredori-client.a usr/include/redori/oci.h usr/lib/pkgconfig/redori.pc
      usr/lib/cmake/Redori/RedoriConfig.cmake)
for f in "${want[@]}"; do
  grep -qxF "$f" "$work/files" || fail "$f is not in the package"
done
(cd "$build/home" && find . -type f | sed 's|^\./|usr/share/redori/|' | sort) >"$work/home"
[ -s "$work/home" ] || fail "the build's home is empty"
comm -23 "$work/home" "$work/files" | grep . && fail "home files missing from the package"
grep -v '^usr/' "$work/files" && fail "files outside /usr"

[ "$(dpkg-deb -f "$deb" Package)" = redori ] || fail "wrong package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libsqlite3 libssl libstdc++; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
echo "package test: passed"
