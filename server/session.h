// One client connection of the server, from the two-task negotiations to the
// logoff or the end of the connection.
#pragma once

#include <memory>

#include "net/ns/ns.h"
#include "server/server.h"

namespace redori_server {

class Conn {
 public:
  Conn(srvsql::Database& db, const Options& opt, nsconn& c);
  ~Conn();
  // Answers requests until logoff, a broken connection or a protocol
  // violation; rolls back what the session left open.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace redori_server
