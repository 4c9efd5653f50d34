# Sourced by scripts/test and scripts/run: installs the Debian packages the
# build needs, only those that are missing.
redori_install_deps() {
  local packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
                  libbenchmark-dev libssl-dev openssl libsqlite3-dev sqlite3
                  pkg-config dpkg-dev libpq-dev)
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages and not root: ${missing[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The PostgreSQL server for the tests that run redori-server on PostgreSQL.
# Only a notice when it cannot be installed: those tests are then skipped.
redori_install_postgresql() {
  ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "NOTICE: PostgreSQL is not installed (not root); the tests on PostgreSQL are skipped"
    return 0
  fi
  echo "installing: postgresql"
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql >/dev/null 2>&1; then
    apt-get update -qq >/dev/null 2>&1 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql >/dev/null 2>&1 ||
      echo "NOTICE: PostgreSQL could not be installed; the tests on PostgreSQL are skipped"
  fi
  return 0
}
