// The protocol half of redori-server: the listener, one thread per session,
// and the two-task server that answers a client's calls with the SQL engine
// (server/sql). main.cpp only reads the command line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/sql/srvsql.h"
#include "ztv/ztv.h"

namespace redori_server {

// How the server answers what tests need to reach a client's other paths.
struct Options {
  std::string host = "127.0.0.1";
  int port = 1521;
  std::uint8_t max_version = 6;  // protocol versions offered: this one down to 1
  enum class Logon { TwoPhase, Single, Fallback } logon = Logon::TwoPhase;
  std::uint8_t key_kind = 2;  // session key: 1 single DES, 2 triple DES
  enum class Connect { Accept, Refuse, Redirect, ResendOnce } connect = Connect::Accept;
  std::string redirect_to;    // HOST:PORT for Connect::Redirect
  int max_message = 1 << 20;  // bytes of one request
  // From the transport accept to a finished logon: one bound for the whole way.
  int logon_timeout_ms = 10000;
  // A session idle between calls with a transaction open is rolled back and ended
  // (0: never).
  int idle_transaction_timeout_ms = 60000;
  int max_sessions = 128;  // logged-on connections at once
  int max_callers = 32;    // connections not logged on yet, apart from the sessions
  ztvkeys keys = ztvdefkeys();
};

// Serves until the interrupt descriptor fires; prints "listening on HOST:PORT"
// once connections are taken. data names the folder in the log. Returns the exit
// code.
int serve(srvsql::Database& db, const Options& opt, int stop_fd, const std::string& data);

}  // namespace redori_server
