// The listener: one thread per accepted connection. Connections are booked in two
// groups: callers, from the transport accept to a finished logon, under one deadline and
// a cap of their own; and logged-on sessions, whose slots callers can never take. The
// process-wide interrupt descriptor ends every wait at shutdown, so each session rolls
// back and its thread ends.
#include "server/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/na/na.h"
#include "net/ns/ns.h"
#include "server/session.h"

namespace redori_server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBacklog = 512;

struct Worker {
  std::thread t;
  std::atomic<bool> done{false};
};

bool stopped(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void decide(const Options& opt, const nsconreq& q, nsansdec* d) {
  switch (opt.connect) {
    case Options::Connect::Accept:
      d->kind = NSANS_ACCEPT;
      break;
    case Options::Connect::Refuse:
      d->kind = NSANS_REFUSE;
      d->ureason = 34;
      d->data = "(DESCRIPTION=(ERR=12564))";
      break;
    case Options::Connect::Redirect: {
      d->kind = NSANS_REDIRECT;
      const auto colon = opt.redirect_to.rfind(':');
      d->data = "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=" + opt.redirect_to.substr(0, colon) +
                ")(PORT=" + opt.redirect_to.substr(colon + 1) + ")))";
      break;
    }
    case Options::Connect::ResendOnce:
      d->kind = q.resends == 0 ? NSANS_RESEND : NSANS_ACCEPT;
      break;
  }
}

// The books of all connections. A caller beyond the cap makes room by ending the caller
// that has gone longest without a whole request: a crowd of idle or slow callers then
// holds no one out for long, while a real client, which answers each step at once, is
// never the one dropped unless the crowd outruns its round trips.
class Books {
 public:
  explicit Books(const Options& o) : opt_(o) {}

  class Entry final : public Slot {
   public:
    Entry(Books& b, int fd) : b_(b), fd_(fd), progress_(Clock::now()) {}
    ~Entry() override {
      {
        std::lock_guard lk(b_.mu_);
        unlist();
        if (session_) --b_.sessions_;
        session_ = false;
      }
      if (fd_ >= 0) ::close(fd_);
    }
    bool logged_on() override {
      std::lock_guard lk(b_.mu_);
      if (!listed_ || b_.sessions_ >= b_.opt_.max_sessions) return false;
      unlist();
      if (fd_ >= 0) ::close(fd_);  // a session is never ended from outside
      fd_ = -1;
      session_ = true;
      ++b_.sessions_;
      return true;
    }
    void progress() override {
      std::lock_guard lk(b_.mu_);
      progress_ = Clock::now();
    }
    void ended() override {
      std::lock_guard lk(b_.mu_);
      if (session_) --b_.sessions_;
      session_ = false;
    }

   private:
    friend class Books;
    void unlist() {  // under the lock
      if (!listed_) return;
      listed_ = false;
      std::erase(b_.callers_, this);
    }
    Books& b_;
    int fd_;  // a duplicate of the connection's descriptor, to end it from outside
    Clock::time_point progress_;
    bool listed_ = true;
    bool session_ = false;
  };

  // Books a new caller; fd is a duplicate of its descriptor (or -1), owned from here on.
  std::unique_ptr<Entry> admit(int fd) {
    auto e = std::make_unique<Entry>(*this, fd);
    std::lock_guard lk(mu_);
    if (static_cast<int>(callers_.size()) >= opt_.max_callers && !callers_.empty()) {
      Entry* old = callers_.front();
      for (Entry* c : callers_)
        if (c->progress_ < old->progress_) old = c;
      old->unlist();
      // Its thread sees the end of the connection and finishes.
      if (old->fd_ >= 0) ::shutdown(old->fd_, SHUT_RDWR);
    }
    callers_.push_back(e.get());
    return e;
  }

 private:
  const Options& opt_;
  std::mutex mu_;
  std::vector<Entry*> callers_;
  int sessions_ = 0;
};

}  // namespace

int serve(srvsql::Database& db, const Options& opt, int stop_fd) {
  nsgbl g;
  nainstall(&g);
  nslsn l;
  nserr err;
  // A deep accept queue: a crowd of callers arriving at once must not make a real
  // client's connect wait for the system to try again.
  if (nslisten(&g, opt.host, static_cast<uint16_t>(opt.port), &l, &err, kBacklog) != 0) {
    std::fprintf(stderr, "redori-server: cannot listen on %s:%d (ARD-%05d)\n", opt.host.c_str(),
                 opt.port, err.ans);
    return 1;
  }
  ntsetintr(stop_fd);
  std::printf("listening on %s:%d\n", opt.host.c_str(), l.port);
  std::fflush(stdout);

  nslsnopt lo;
  lo.timeout_ms = opt.logon_timeout_ms;
  lo.keep_deadline = true;  // the logon falls under the same deadline
  lo.decide = [&opt](const nsconreq& q, nsansdec* d) { decide(opt, q, d); };

  Books books(opt);
  // Threads beyond the books (ending ones) are bounded too.
  const std::size_t max_threads =
      static_cast<std::size_t>(opt.max_sessions) + 2 * static_cast<std::size_t>(opt.max_callers);
  std::list<Worker> workers;
  auto reap = [&workers] {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        it->t.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (!stopped(stop_fd)) {
    // Only the transport accept happens here; the connect phase runs in the
    // session's thread, so a caller that stays silent holds up no one else.
    ntopt to;
    to.flags = NTF_BROKEN;  // keepalive: a peer cut off without a close is found out
    ntcxp tr;
    nterr te;
    if (l.adp->vec->con(g.nt, nullptr, NTCON_ANSWER, &to, l.cx.get(), &tr, &te) != 0) {
      if (!stopped(stop_fd)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    reap();
    // Callers just ended to make room finish at once; a crowd arriving faster than they
    // do waits for them a moment before anyone is turned away.
    for (int i = 0; i < 100 && workers.size() >= max_threads && !stopped(stop_fd); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      reap();
    }
    if (workers.size() >= max_threads) {
      l.adp->vec->disc(&tr, NTDISC_ORDERLY, &te);
      continue;
    }
    int fd = -1;
    if (l.adp->vec->ctl(tr.get(), NTCTL_DUP, &fd, &te) != 0) fd = -1;
    std::unique_ptr<Books::Entry> entry = books.admit(fd);
    Worker& w = workers.emplace_back();
    w.t = std::thread(
        [&g, &l, &lo, &db, &opt, &w, tr = std::move(tr), entry = std::move(entry)]() mutable {
          nsconn c;
          std::string cdata;
          if (nsanswer(&g, &c, l.adp, std::move(tr), lo, &cdata) == 0) {
            {
              Conn session(db, opt, c, *entry);
              session.run();
            }
            entry->ended();
            nsdisc(&c);
          }
          entry.reset();
          w.done = true;
        });
  }
  for (auto& w : workers) w.t.join();
  nterr te;
  if (l.cx) l.adp->vec->disc(&l.cx, NTDISC_ABORT, &te);
  return 0;
}

}  // namespace redori_server
