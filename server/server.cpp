// The listener: one thread per accepted connection. Connections are booked in two
// groups: callers, from the transport accept to a finished logon, under one deadline and
// a cap of their own; and logged-on sessions, whose slots callers can never take. The
// process-wide interrupt descriptor ends every wait at shutdown, so each session rolls
// back and its thread ends.
#include "server/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/na/na.h"
#include "net/ns/ns.h"
#include "server/log.h"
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
    Entry(Books& b, int fd, std::string label)
        : b_(b), fd_(fd), progress_(Clock::now()), label_(std::move(label)) {}
    ~Entry() override {
      {
        std::lock_guard lk(b_.mu_);
        unlist();
        if (session_) --b_.sessions_;
        session_ = false;
      }
      if (fd_ >= 0) ::close(fd_);
    }
    bool logged_on(const std::string& user) override {
      std::lock_guard lk(b_.mu_);
      user_ = user;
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
    const std::string& label() const override { return label_; }
    const std::string& user() const { return user_; }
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
    std::string label_;
    std::string user_;  // set once logged on
  };

  // Books a new caller; fd is a duplicate of its descriptor (or -1), owned from here on.
  std::unique_ptr<Entry> admit(int fd, std::string label) {
    auto e = std::make_unique<Entry>(*this, fd, std::move(label));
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

// Why the listener could not start: the system's reason, then the numbers with
// their texts.
std::string listen_error(const nserr& err) {
  std::string out;
  const int os = err.ntdet[0];
  if (os > 0)
    out = std::strerror(os);
  else if (os < 0)
    out = gai_strerror(os);  // the name lookup's own numbers
  char head[32];
  std::snprintf(head, sizeof head, "ANS-%05d: ", err.ans);
  std::string nums = head + message_text("network", "ans", err.ans);
  if (err.ntno != 0) {
    std::snprintf(head, sizeof head, "; NT-%05d: ", err.ntno);
    nums += head + message_text("network", "nt", err.ntno);
  }
  return out.empty() ? nums : out + " (" + nums + ")";
}

// The peer's address as HOST:PORT ([HOST]:PORT for IPv6), "?" when unknown.
std::string peer_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

// HOST:PORT as a user writes it back: an IPv6 address in brackets.
std::string hostport(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

int serve(srvsql::Database& db, const Options& opt, int stop_fd, const std::string& data) {
  nsgbl g;
  nainstall(&g);
  nslsn l;
  nserr err;
  // A deep accept queue: a crowd of callers arriving at once must not make a real
  // client's connect wait for the system to try again.
  if (nslisten(&g, opt.host, static_cast<uint16_t>(opt.port), &l, &err, kBacklog) != 0) {
    std::fprintf(stderr, "redori-server: cannot listen on %s: %s\n",
                 hostport(opt.host, opt.port).c_str(), listen_error(err).c_str());
    return 1;
  }
  nssetintr(stop_fd);
  const std::string where = hostport(opt.host, l.port);
  std::printf("listening on %s\n", where.c_str());
  std::fflush(stdout);
  logf("started: serving %s on %s (pid %d)", data.c_str(), where.c_str(),
       static_cast<int>(getpid()));

  nslsnopt lo;
  lo.timeout_ms = opt.logon_timeout_ms;
  lo.keep_deadline = true;  // the logon falls under the same deadline
  lo.decide = [&opt](const nsconreq& q, nsansdec* d) { decide(opt, q, d); };

  Books books(opt);
  unsigned long connections = 0;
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
    const std::string peer = peer_of(fd);
    std::string label = "connection " + std::to_string(++connections) + " from " + peer;
    logf("%s accepted", label.c_str());
    std::unique_ptr<Books::Entry> entry = books.admit(fd, std::move(label));
    Worker& w = workers.emplace_back();
    w.t = std::thread(
        [&g, &l, &lo, &db, &opt, &w, tr = std::move(tr), entry = std::move(entry)]() mutable {
          const auto began = Clock::now();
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
          const double secs = std::chrono::duration<double>(Clock::now() - began).count();
          logf("%s ended: user %s, %.3f s", entry->label().c_str(),
               entry->user().empty() ? "(none)" : entry->user().c_str(), secs);
          entry.reset();
          w.done = true;
        });
  }
  logf("shutting down: ending %zu connections", workers.size());
  for (auto& w : workers) w.t.join();
  nterr te;
  if (l.cx) l.adp->vec->disc(&l.cx, NTDISC_ABORT, &te);
  logf("stopped");
  return 0;
}

}  // namespace redori_server
