// The client's break while a call runs. The session thread is inside the
// engine then and cannot read the connection, so a watcher thread looks at the
// socket and stops the engine when anything arrives; what the call still has to
// send is dropped, and the break marker itself is read afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "net/ns/ns.h"
#include "server/sql/srvsql.h"

namespace redori_server {

class BreakWatch {
 public:
  explicit BreakWatch(nsconn& c) : nc_(c) {}
  BreakWatch(const BreakWatch&) = delete;
  BreakWatch& operator=(const BreakWatch&) = delete;
  ~BreakWatch() { stop(); }
  // Stops and joins the watcher; the session it interrupts may go after this.
  void stop();

  // A call that can run long begins on session s: anything the client sends
  // from now on is its break, and interrupts s. The watcher starts on first use.
  void begin(srvsql::Session& s);
  // The call's last reply is on its way: the client's next request is no break.
  void end();
  // Whether the current call was broken; cheap enough for every piece sent.
  bool broken() const { return brk_; }
  // Looks at the socket from the session thread (between pieces of a reply).
  bool look();
  // Forgets the break once the call is over.
  void clear() { brk_ = false; }

 private:
  void watch();
  void set_busy(bool b);

  nsconn& nc_;
  srvsql::Session* sess_ = nullptr;  // of the watched call
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false, quit_ = false;
  std::uint64_t calls_ = 0;  // watched calls begun; tells one call from the next
  std::atomic<bool> brk_{false};
  std::thread watcher_;
};

}  // namespace redori_server
