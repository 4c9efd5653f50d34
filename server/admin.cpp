// The subcommands of redori-server that change a data folder without serving it
// (init, user), and the lock that keeps one server at a time on a folder.
#include "server/admin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "server/sql/srvsql.h"

namespace redori_server {
namespace {

// One line of standard input; on a terminal, asked for with the echo off.
bool read_password(const std::string& name, std::string& out) {
  if (!::isatty(STDIN_FILENO)) return static_cast<bool>(std::getline(std::cin, out));
  termios old{};
  const bool got = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (got) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::fprintf(stderr, "Password for %s: ", name.c_str());
  std::fflush(stderr);
  const bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (got) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::fputc('\n', stderr);
  return ok;
}

// One statement per line; empty lines and lines starting with "--" are skipped.
int run_script(srvsql::Database& db, const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "redori-server: cannot read %s\n", file.c_str());
    return 1;
  }
  std::unique_ptr<srvsql::Session> s;
  std::unique_ptr<srvsql::Cursor> c;
  if (db.open_session(s) != 0 || s->open_cursor(c) != 0) return 1;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line.rfind("--", 0) == 0) continue;
    int e = c->parse(line);
    if (e == 0) e = c->execute();
    while (e == 0 && c->stmt_type() == srvsql::kStmtSelect && c->fetch() == 0) {
    }
    if (e) {
      std::fprintf(stderr, "redori-server: %s line %d: ARD-%05d: %s\n", file.c_str(), n, e,
                   std::string(srvsql::error_text(e)).c_str());
      return 1;
    }
  }
  return s->commit() == 0 ? 0 : 1;
}

int fill(const std::string& data, const std::vector<std::string>& users, const std::string& script,
         const srvsql::EngineChoice& engine, const Options& opt) {
  std::unique_ptr<srvsql::Database> db;
  if (int e = srvsql::Database::create(data, srvsql::Limits{}, engine, db); e) {
    std::fprintf(stderr, "redori-server: cannot create %s: ARD-%05d: %s%s\n", data.c_str(), e,
                 std::string(srvsql::error_text(e)).c_str(), open_detail().c_str());
    return 1;
  }
  for (const std::string& u : users) {
    std::string name = u, password;
    if (const auto s = u.find('/'); s != std::string::npos) {
      name = u.substr(0, s);
      password = u.substr(s + 1);
    } else if (!std::getline(std::cin, password)) {
      std::fprintf(stderr, "redori-server: no password for %s on standard input\n", name.c_str());
      return 1;
    }
    ztvkey v{};
    int e = ztvovg(name, password, opt.keys.verifier, v);
    std::string norm;
    if (e == 0) e = kzsrcon(name, norm);
    if (e == 0) e = db->store_verifier(norm, v);
    if (e) {
      std::fprintf(stderr, "redori-server: cannot add user %s: ARD-%05d: %s\n", name.c_str(), e,
                   std::string(srvsql::error_text(e)).c_str());
      return 1;
    }
  }
  return script.empty() ? 0 : run_script(*db, script);
}

}  // namespace

std::string open_detail() {
  const std::string d = srvsql::Database::last_open_detail();
  return d.empty() ? d : " (" + d + ")";
}

// The data folder belongs to one server at a time: the lock is held, through this
// descriptor, until the process ends.
bool lock_data(const std::string& data) {
  const std::string path = data + "/lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "redori-server: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      std::fprintf(stderr, "redori-server: %s is in use by another server\n", data.c_str());
    else
      std::fprintf(stderr, "redori-server: cannot lock %s: %s\n", path.c_str(),
                   std::strerror(errno));
    ::close(fd);
    return false;
  }
  return true;
}

// user add|drop|password: one committed change to the users' table. The folder's
// lock is taken as serve takes it, so a running server is never changed under it.
int user_command(const std::string& data, const std::string& action, const std::string& name,
                 const Options& opt) {
  std::string norm;
  if (kzsrcon(name, norm) != 0 || !srvsql::Database::valid_user_name(norm)) {
    std::fprintf(stderr, "redori-server: bad user name %s\n", name.c_str());
    return 1;
  }
  if (!lock_data(data)) return 1;
  std::unique_ptr<srvsql::Database> db;
  if (int e = srvsql::Database::open(data, srvsql::Limits{}, db); e) {
    std::fprintf(stderr, "redori-server: cannot open %s: ARD-%05d: %s%s\n", data.c_str(), e,
                 std::string(srvsql::error_text(e)).c_str(), open_detail().c_str());
    return 1;
  }
  int e = 0;
  if (action == "drop") {
    e = db->drop_user(norm);
  } else {
    // Before asking for a password, so that a mistake costs none.
    std::vector<std::uint8_t> old;
    const bool known = db->read_verifier(norm, old) == 0;
    if (action == "add" && known) {
      std::fprintf(stderr, "redori-server: user %s already exists\n", name.c_str());
      return 1;
    }
    if (action == "password" && !known) {
      std::fprintf(stderr, "redori-server: no user %s\n", name.c_str());
      return 1;
    }
    std::string password;
    if (!read_password(name, password)) {
      std::fprintf(stderr, "redori-server: no password for %s on standard input\n", name.c_str());
      return 1;
    }
    if (password.empty()) {
      std::fprintf(stderr, "redori-server: an empty password is refused\n");
      return 1;
    }
    ztvkey v{};
    e = ztvovg(name, password, opt.keys.verifier, v);
    if (e == 0)
      e = db->store_verifier(
          norm, v,
          action == "add" ? srvsql::Database::Store::New : srvsql::Database::Store::Existing);
  }
  if (e == srvsql::kNameInUse) {
    std::fprintf(stderr, "redori-server: user %s already exists\n", name.c_str());
    return 1;
  }
  if (e == srvsql::kInvalidLogon) {
    std::fprintf(stderr, "redori-server: no user %s\n", name.c_str());
    return 1;
  }
  if (e) {
    std::fprintf(stderr, "redori-server: cannot %s user %s: ARD-%05d: %s\n", action.c_str(),
                 name.c_str(), e, std::string(srvsql::error_text(e)).c_str());
    return 1;
  }
  return 0;
}

// A failed init takes back what it made, so that the same command can be run again:
// the folder when it made it, else the files of the database.
int init(const std::string& data, const std::vector<std::string>& users, const std::string& script,
         const srvsql::EngineChoice& engine, const Options& opt) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool existed = fs::exists(data, ec);
  if (existed &&
      (fs::exists(fs::path(data) / "redori.db", ec) || fs::exists(fs::path(data) / "users", ec) ||
       fs::exists(fs::path(data) / "engine", ec))) {
    std::fprintf(stderr, "redori-server: %s already holds a database\n", data.c_str());
    return 1;
  }
  const int rc = fill(data, users, script, engine, opt);
  if (rc == 0) return 0;
  if (!existed) {
    fs::remove_all(data, ec);
  } else {
    for (const char* f :
         {"redori.db", "redori.db-wal", "redori.db-shm", "users", "engine", "pgpass"})
      fs::remove(fs::path(data) / f, ec);
  }
  return rc;
}

}  // namespace redori_server
