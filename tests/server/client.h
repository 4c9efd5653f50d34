// A small two-task client for the server's tests, built from the project's
// own layers: the session connect and services negotiation, and the round
// trip with its marshaller. It also runs the real redori-server binary on a
// fresh database in a temporary directory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/na/na.h"
#include "net/ns/ns.h"
#include "support/process.h"
#include "ttc/ttc.h"
#include "upi/upi.h"

namespace srvtest {

// A database with users demo/demo and scott/tiger (or the "name/password"
// texts given), served by redori-server with the extra options given.
class Server {
 public:
  // The run's engine (PostgreSQL when the run names a cluster), or SQLite.
  enum class Engine { OfTheRun, Sqlite };
  explicit Server(std::vector<std::string> options = {},
                  const std::vector<std::string>& users = {"demo/demo", "scott/tiger"},
                  Engine engine = Engine::OfTheRun);
  // Stops the server; anything a sanitizer reported on its standard error
  // fails the test.
  ~Server();
  // Serves the same database again (after the first server has ended).
  void restart();
  int port() const { return port_; }
  std::string descriptor() const;
  redori::test::process& proc() { return *proc_; }
  const std::string& data_dir() const { return data_; }
  // Whether this run serves its databases from PostgreSQL (each server a
  // database of its own in the run's throw-away cluster).
  static bool on_postgresql();
  // The rows of a query run by psql on this server's PostgreSQL database, not
  // through the server: columns joined by "|", "NULL" for NULL.
  std::vector<std::string> psql(const std::string& query) const;

 private:
  redori::test::temp_dir dir_;
  std::string data_;
  std::unique_ptr<redori::test::process> proc_;
  int port_ = 0;
  std::vector<std::string> options_;
  std::string pgdb_;
};

// One connection with its host context.
class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Session connect and services negotiation; the ANS number or 0.
  int connect(const std::string& descriptor);
  // Two-phase logon (phases A and B); the database error number or 0.
  int logon(const std::string& user, const std::string& password);
  // Phase A alone: its result and the session key text.
  int phase_a(const std::string& user, std::string& keytext);
  int single(const std::string& user, const std::string& password_on_wire);
  int call(std::uint8_t fn, std::span<ttcfld> cs, ttckpu* kpu = nullptr) {
    return upirtrc(&h, fn, cs, nullptr, kpu, 0);
  }
  int call0(std::uint8_t fn) { return call(fn, {}); }  // calls without parameters
  int open(std::uint32_t& cursor);
  // Parse (code 74 with the describe option); the batch into *batch.
  int parse(std::uint32_t cursor, const std::string& sql, dsbatch* batch = nullptr);
  int exec(std::uint32_t cursor, ttckpu* kpu = nullptr);
  int fetch(std::uint32_t cursor, std::uint32_t rows, ttckpu& kpu);
  // Parse and execute a statement on a cursor of its own; its message, rows
  // processed and statement type are kept below.
  int run(const std::string& sql);
  std::string msg;
  std::uint32_t rows = 0;
  std::uint8_t cmd = 0;
  // Sends raw bytes as one message (malformed input).
  int send_raw(const std::vector<std::uint8_t>& bytes);
  // Sends a break marker without waiting.
  int send_break();
  // Abortive close: the transport goes away without logoff.
  void vanish();

  nsgbl g;
  nsconn c;
  hstctx h;
  bool connected = false;
};

// Defines of a query: buffers that stay put, built with upiacp.
struct Defines {
  struct Col {
    std::vector<std::uint8_t> buf;
    std::int16_t ind = 0;
    std::uint16_t rlen = 0, rc = 0;
  };
  std::vector<std::unique_ptr<Col>> cols;
  ttcdfl dfl;
  ttckpu kpu;
  Defines() { kpu.defs = &dfl; }
  // External type and buffer size; returns the define's number from 0.
  int add(int type, std::size_t size);
  std::string text(int i) const;  // the value as text (types 1, 5, 96)
};

// Connects c to the server s and logs on (a test assertion fails otherwise).
void logon(Client& c, const Server& s, const char* user = "demo", const char* pw = "demo");

// A plain TCP connection to the server's port on loopback, with nothing on it yet
// (blocking unless asked otherwise; a non-blocking one may still be connecting). The
// descriptor, or -1.
int dial(int port, bool nonblock = false);

}  // namespace srvtest
