#include "server/breakwatch.h"

#include <poll.h>

#include <chrono>

namespace redori_server {

void BreakWatch::stop() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void BreakWatch::begin(srvsql::Session& s) {
  if (asked_ != &s) {
    asked_ = &s;
    self_ = s.set_break_probe([this] { return probe(); });
  }
  if (!self_ && !watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
  {
    std::lock_guard lk(mu_);
    sess_ = &s;
  }
  set_busy(true);
}

void BreakWatch::end() {
  set_busy(false);
}

void BreakWatch::set_busy(bool b) {
  {
    std::lock_guard lk(mu_);
    busy_ = b;
    if (b) ++calls_;
  }
  if (!self_) cv_.notify_all();
}

bool BreakWatch::arrived() {
  // Only the socket is looked at: the session thread owns the connection's
  // buffers.
  int ready = 0;
  const bool gone = nspending(&nc_, &ready) != 0;
  // The server's shutdown stops a long statement too.
  pollfd stop{ntgetintr(), POLLIN, 0};
  const bool stopping = stop.fd >= 0 && poll(&stop, 1, 0) > 0;
  return ready || gone || stopping;
}

bool BreakWatch::probe() {
  if (brk_) return true;
  // Between calls (a rollback at the session's end) nothing is a break.
  if (!busy_) return false;
  // At most one look per millisecond however often the engine asks.
  const auto now = std::chrono::steady_clock::now();
  if (now - looked_ < std::chrono::milliseconds(1)) return false;
  looked_ = now;
  if (!arrived()) return false;
  brk_ = true;
  return true;
}

void BreakWatch::watch() {
  std::unique_lock lk(mu_);
  while (!quit_) {
    cv_.wait(lk, [&] { return busy_ || quit_; });
    while (busy_ && !quit_) {
      const std::uint64_t seen = calls_;
      lk.unlock();
      const bool any = arrived();
      lk.lock();
      // Decided under the lock: once the call's last reply is on its way
      // (busy cleared first), the client's next request is no break, even
      // when the next call has begun by now.
      if (any && busy_ && calls_ == seen && !brk_) {
        brk_ = true;
        if (sess_) sess_->interrupt();
      }
      if (brk_) break;
      cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return !busy_ || quit_; });
    }
    if (brk_) cv_.wait(lk, [&] { return !busy_ || quit_; });
  }
}

bool BreakWatch::look() {
  std::lock_guard lk(mu_);
  if (!busy_ || brk_) return brk_;
  int ready = 0;
  if (nspending(&nc_, &ready) == 0 && ready == 0) return false;
  brk_ = true;
  return true;
}

}  // namespace redori_server
