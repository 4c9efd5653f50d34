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
  // --sdu: the largest session data unit granted (0: the largest the session layer
  // builds); a caller that offers less gets what it offered.
  int sdu = 0;
  ztvkeys keys = ztvdefkeys();
  bool listen_tcp = true;  // --listen, or no --ipc / --tls-listen instead of it
  std::string ipc_key;     // --ipc: also answer on this IPC KEY
  std::string ipc_dir;     // --ipc-dir: the folder of sockets (empty: the default)
  bool ipc_group = false;  // --ipc-group: the socket is open to the folder's group
  // --tls-listen: also answer TLS callers there, with this certificate and key; with a
  // client CA every caller must show a certificate it signed.
  std::string tls_host;
  int tls_port = -1;  // -1: no TLS listener
  std::string tls_cert, tls_key, tls_client_ca;
};

// Serves until the interrupt descriptor fires; prints one "listening on ..." line
// for each listener (TCP first, then IPC, then TLS) once connections are taken. data names the
// folder in the log. Returns the exit code.
int serve(srvsql::Database& db, const Options& opt, int stop_fd, const std::string& data);

// Serves exactly one session on standard input and output (the child a client's
// bequeath connection starts), then returns the exit code.
int serve_pipe(srvsql::Database& db, const Options& opt, int stop_fd, const std::string& data);

}  // namespace redori_server
