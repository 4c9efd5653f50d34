// One client connection of the server, from the two-task negotiations to the
// logoff or the end of the connection.
#pragma once

#include <memory>
#include <string>

#include "net/ns/ns.h"
#include "server/server.h"

namespace redori_server {

// The listener's books on one connection, kept up by the session.
class Slot {
 public:
  virtual ~Slot() = default;
  // The logon of user succeeded: the connection leaves the callers for a session slot.
  // False when every session slot is taken.
  virtual bool logged_on(const std::string& user) = 0;
  // "connection N from ADDRESS", how the log names the connection.
  virtual const std::string& label() const = 0;
  // A caller not logged on yet sent a whole request: it is not idle.
  virtual void progress() = 0;
  // The session ended: its slot is free at once, before the connection is closed.
  virtual void ended() = 0;
};

class Conn {
 public:
  Conn(srvsql::Database& db, const Options& opt, nsconn& c, Slot& slot);
  ~Conn();
  // Answers requests until logoff, a broken connection or a protocol
  // violation; rolls back what the session left open.
  void run();

  // Its parts, in server/conn.h; named here so that their dispatch table can
  // name the handlers.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace redori_server
