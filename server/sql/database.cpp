// The engine a database directory is served by: recorded by create in the
// file "engine" (absent for SQLite, so that folders of older versions open as
// before), read back by open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "engines.h"

namespace srvsql {
namespace fs = std::filesystem;

namespace {

constexpr const char* kEngineFile = "engine";
// An engine file of 64 KiB or more is refused.
constexpr std::size_t kEngineFileMax = 64 * 1024;

// Kept per thread, so a failed open or create on one thread cannot overwrite the detail another
// thread reports.
thread_local std::string g_open_detail;

// "postgresql" on the first line, the DSN on the second.
int read_engine_file(const fs::path& dir, EngineChoice& out) {
  const fs::path file = dir / kEngineFile;
  std::error_code ec;
  // symlink_status makes even a dangling symbolic link count as present; O_NOFOLLOW then makes the
  // open fail on any link, which returns kIoError.
  if (!fs::exists(fs::symlink_status(file, ec))) return kOk;  // SQLite
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kIoError;
  std::string data;
  char buf[4096];
  ssize_t n;
  // Reading stops once the limit is reached, and a file that reaches it is then refused like a
  // read error.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() < kEngineFileMax)
    data.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0 || data.size() >= kEngineFileMax) return kIoError;
  std::istringstream in(data);
  std::string kind;
  std::getline(in, kind);
  // The first line must be exactly "postgresql"; any other text, an empty line included, is named
  // as an unknown engine in the detail.
  if (kind != "postgresql") {
    detail::set_open_detail("unknown engine \"" + kind + "\" in " + file.string());
    return kIoError;
  }
  out.kind = EngineChoice::Kind::Postgresql;
  std::getline(in, out.dsn);
  return kOk;
}

#ifndef REDORI_WITH_POSTGRESQL
int not_built() {
  detail::set_open_detail("this redori-server was built without PostgreSQL (libpq)");
  return kIoError;
}
#endif

}  // namespace

namespace detail {
void set_open_detail(std::string text) {
  g_open_detail = std::move(text);
}
}  // namespace detail

Database::~Database() = default;
Session::~Session() = default;
Cursor::~Cursor() = default;

bool postgresql_built() {
#ifdef REDORI_WITH_POSTGRESQL
  return true;
#else
  return false;
#endif
}

std::string Database::last_open_detail() {
  return g_open_detail;
}

// Accepts 1 to 30 characters, each a letter or digit as isalnum sees it, or one of _ $ #.
bool Database::valid_user_name(std::string_view name) {
  if (name.empty() || name.size() > 30) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$' || ch == '#';
  });
}

int Database::create(const fs::path& dir, const Limits& limits, std::unique_ptr<Database>& out) {
  return create(dir, limits, EngineChoice{}, out);
}

int Database::create(const fs::path& dir, const Limits& limits, const EngineChoice& engine,
                     std::unique_ptr<Database>& out) {
  // Cleared first so that last_open_detail reports only this call.
  g_open_detail.clear();
  std::error_code ec;
  // A directory that already has an engine file, even as a dangling link, is refused before either
  // engine is asked.
  if (fs::exists(fs::symlink_status(dir / kEngineFile, ec))) return kNameInUse;
  if (engine.kind == EngineChoice::Kind::Sqlite) return detail::sqlite_create(dir, limits, out);
#ifdef REDORI_WITH_POSTGRESQL
  return detail::pg_create(dir, limits, engine.dsn, out);
#else
  return not_built();
#endif
}

int Database::open(const fs::path& dir, const Limits& limits, std::unique_ptr<Database>& out) {
  g_open_detail.clear();
  EngineChoice engine;
  // A missing engine file means SQLite; a read or format error stops the open here.
  if (const int rc = read_engine_file(dir, engine)) return rc;
  if (engine.kind == EngineChoice::Kind::Sqlite) return detail::sqlite_open(dir, limits, out);
#ifdef REDORI_WITH_POSTGRESQL
  return detail::pg_open(dir, limits, engine.dsn, out);
#else
  return not_built();
#endif
}

}  // namespace srvsql
