// The client's break while a call runs. The session thread is inside the
// engine then and cannot read the connection. An engine that can look itself
// (SQLite: its progress handler, only in calls that run long) asks this
// watcher's probe, which looks at the socket; for any other engine a watcher
// thread looks at it while a call runs and interrupts the engine when anything
// arrives. Either way what the call still has to send is dropped, and the break
// marker itself is read afterwards.
#pragma once

#include <atomic>
#include <chrono>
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
  // from now on is its break, and interrupts s. A watcher thread starts on
  // first use only for an engine that cannot look itself.
  void begin(srvsql::Session& s);
  // The call's last reply is on its way: the client's next request is no break.
  void end();
  // Whether the current call was broken; cheap enough for every piece sent.
  bool broken() const { return brk_; }
  // Looks at the socket from the session thread (between pieces of a reply).
  bool look();
  // Forgets the break once the call is over.
  void clear() { brk_ = false; }
  // Whether the client sent anything, went away, or the server is stopping;
  // between calls that is no break.
  bool arrived();

 private:
  void watch();
  void set_busy(bool b);
  // The engine's question from inside a call, on the session thread.
  bool probe();

  nsconn& nc_;
  srvsql::Session* sess_ = nullptr;                 // of the watched call
  srvsql::Session* asked_ = nullptr;                // the session asked whether it looks itself
  bool self_ = false;                               // and its answer
  std::chrono::steady_clock::time_point looked_{};  // the probe's last look
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false, quit_ = false;
  std::uint64_t calls_ = 0;  // watched calls begun; tells one call from the next
  std::atomic<bool> brk_{false};
  std::thread watcher_;
};

}  // namespace redori_server
