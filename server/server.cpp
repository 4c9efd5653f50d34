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
#include "net/nl/nl.h"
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

// The server's own settings, read by the transport through its seam.
int getstr(void* ctx, std::string_view name, std::string* out) {
  const auto* o = static_cast<const Options*>(ctx);
  const std::string* v = name == "ipc.directory"   ? &o->ipc_dir
                         : name == "tls.cert"      ? &o->tls_cert
                         : name == "tls.key"       ? &o->tls_key
                         : name == "tls.client_ca" ? &o->tls_client_ca
                                                   : nullptr;
  if (v == nullptr || v->empty()) return 1;
  *out = *v;
  return 0;
}
int getbool(void* ctx, std::string_view name, bool* out) {
  const auto* o = static_cast<const Options*>(ctx);
  if (name == "ipc.group") {
    *out = o->ipc_group;
    return 0;
  }
  return 1;
}

struct Listening {
  ntadp* adp = nullptr;
  ntcxp cx;
  std::string where;  // as the listening line and the log name it
};

// The IPC listener at the KEY of the options.
bool listen_ipc(nsgbl& g, const Options& opt, Listening& out) {
  nterr te;
  ntaddr a;
  const std::string binding = "(ADDRESS=(PROTOCOL=ipc)(KEY=" + opt.ipc_key + "))";
  ntopt o;
  o.backlog = kBacklog;
  nserr err;
  if (ntpafind(g.nt, "ipc", 3, &out.adp) != 0 ||
      out.adp->vec->bnd2addr(g.nt, binding, &a, &te) != 0 ||
      out.adp->vec->con(g.nt, &a, NTCON_LISTEN, &o, nullptr, &out.cx, &te) != 0) {
    err.ans = te.ntno == NTE_BADADDR ? NSE_BADADDR : NSE_SENDFAIL;
    err.ntno = te.ntno;
    err.ntdet[0] = te.oserr;
    std::fprintf(stderr, "redori-server: cannot listen on ipc:%s: %s\n", opt.ipc_key.c_str(),
                 listen_error(err).c_str());
    return false;
  }
  out.where = "ipc:" + opt.ipc_key + " (" + a.path + ")";
  return true;
}

// The TLS listener of the options.
bool listen_tls(nsgbl& g, const Options& opt, Listening& out) {
  nterr te;
  ntaddr a;
  ntopt o;
  o.backlog = kBacklog;
  const std::string port = std::to_string(opt.tls_port);
  int lport = 0;
  if (ntpafind(g.nt, "tcps", 4, &out.adp) != 0 || ntthp2addr(&opt.tls_host, &port, &a, &te) != 0 ||
      out.adp->vec->con(g.nt, &a, NTCON_LISTEN, &o, nullptr, &out.cx, &te) != 0 ||
      out.adp->vec->ctl(out.cx.get(), NTCTL_PORT, &lport, &te) != 0) {
    nserr err;
    err.ans = te.ntno == NTE_LOOKUP ? NSE_BADADDR : te.ntno == NTE_TLS ? NSE_TLS : NSE_SENDFAIL;
    err.ntno = te.ntno;
    err.ntdet[0] = te.oserr;
    std::fprintf(stderr, "redori-server: cannot listen on tcps:%s: %s\n",
                 hostport(opt.tls_host, opt.tls_port).c_str(), listen_error(err).c_str());
    return false;
  }
  out.where = "tcps:" + hostport(opt.tls_host, lport);
  return true;
}

// One connection from the transport accept to its end.
void answer_one(nsgbl& g, ntadp* adp, ntcxp tr, const nslsnopt& lo, srvsql::Database& db,
                const Options& opt, Slot& slot) {
  nsconn c;
  std::string cdata;
  if (nsanswer(&g, &c, adp, std::move(tr), lo, &cdata) != 0) return;
  {
    Conn session(db, opt, c, slot);
    session.run();
  }
  slot.ended();
  nsdisc(&c);
}

nslsnopt listen_options(const Options& opt) {
  nslsnopt lo;
  lo.timeout_ms = opt.logon_timeout_ms;
  lo.info.sdu = opt.sdu;
  lo.keep_deadline = true;  // the logon falls under the same deadline
  lo.decide = [&opt](const nsconreq& q, nsansdec* d) { decide(opt, q, d); };
  return lo;
}

}  // namespace

int serve(srvsql::Database& db, const Options& opt, int stop_fd, const std::string& data) {
  nsgbl g;
  nainstall(&g);
  g.nt->prm = ntprm{const_cast<Options*>(&opt), getbool, getstr};
  // What the transport has to say (a TLS caller refused, and why) goes to the log.
  nlnoteset(
      [](std::string_view note) { logf("%.*s", static_cast<int>(note.size()), note.data()); });
  std::vector<Listening> listeners;
  if (opt.listen_tcp) {
    nslsn l;
    nserr err;
    // A deep accept queue: a crowd of callers arriving at once must not make a real
    // client's connect wait for the system to try again.
    if (nslisten(&g, opt.host, static_cast<uint16_t>(opt.port), &l, &err, kBacklog) != 0) {
      std::fprintf(stderr, "redori-server: cannot listen on %s: %s\n",
                   hostport(opt.host, opt.port).c_str(), listen_error(err).c_str());
      return 1;
    }
    listeners.push_back(Listening{l.adp, std::move(l.cx), hostport(opt.host, l.port)});
  }
  if (!opt.ipc_key.empty()) {
    Listening ipc;
    if (!listen_ipc(g, opt, ipc)) return 1;
    listeners.push_back(std::move(ipc));
  }
  if (opt.tls_port >= 0) {
    Listening tls;
    if (!listen_tls(g, opt, tls)) return 1;
    listeners.push_back(std::move(tls));
  }
  nssetintr(stop_fd);
  std::string wheres;
  for (const Listening& l : listeners) {
    std::printf("listening on %s\n", l.where.c_str());
    wheres += (wheres.empty() ? "" : ", ") + l.where;
  }
  std::fflush(stdout);
  logf("started: serving %s on %s (pid %d)", data.c_str(), wheres.c_str(),
       static_cast<int>(getpid()));

  const nslsnopt lo = listen_options(opt);
  Books books(opt);
  std::mutex mu;  // the workers and the count of connections, for every listener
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
  auto accept_loop = [&](Listening& l) {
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
      std::lock_guard lk(mu);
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
      const std::string peer = l.adp->proto == "ipc"    ? l.where
                               : l.adp->proto == "tcps" ? "tcps:" + peer_of(fd)
                                                        : peer_of(fd);
      std::string label = "connection " + std::to_string(++connections) + " from " + peer;
      logf("%s accepted", label.c_str());
      std::unique_ptr<Books::Entry> entry = books.admit(fd, std::move(label));
      Worker& w = workers.emplace_back();
      w.t = std::thread([&g, adp = l.adp, &lo, &db, &opt, &w, tr = std::move(tr),
                         entry = std::move(entry)]() mutable {
        const auto began = Clock::now();
        answer_one(g, adp, std::move(tr), lo, db, opt, *entry);
        const double secs = std::chrono::duration<double>(Clock::now() - began).count();
        logf("%s ended: user %s, %.3f s", entry->label().c_str(),
             entry->user().empty() ? "(none)" : entry->user().c_str(), secs);
        entry.reset();
        w.done = true;
      });
    }
  };
  std::vector<std::thread> acceptors;
  for (std::size_t i = 1; i < listeners.size(); ++i)
    acceptors.emplace_back([&accept_loop, &l = listeners[i]] { accept_loop(l); });
  accept_loop(listeners.front());
  for (auto& t : acceptors) t.join();
  logf("shutting down: ending %zu connections", workers.size());
  for (auto& w : workers) w.t.join();
  nterr te;
  for (Listening& l : listeners)
    if (l.cx) l.adp->vec->disc(&l.cx, NTDISC_ABORT, &te);
  logf("stopped");
  return 0;
}

namespace {

// The one session of a bequeath child: nothing to book, the slot is always free.
class PipeSlot final : public Slot {
 public:
  bool logged_on(const std::string& user) override {
    user_ = user;
    return true;
  }
  const std::string& label() const override { return label_; }
  void progress() override {}
  void ended() override {}
  const std::string& user() const { return user_; }

 private:
  std::string label_ = "bequeathed session";
  std::string user_;
};

}  // namespace

int serve_pipe(srvsql::Database& db, const Options& opt, int stop_fd, const std::string& data) {
  nsgbl g;
  nainstall(&g);
  ntsetintr(stop_fd);
  ntadp* adp = nullptr;
  ntcxp tr;
  nterr te;
  if (ntpafind(g.nt, "beq", 3, &adp) != 0 ||
      adp->vec->con(g.nt, nullptr, NTCON_ANSWER, nullptr, nullptr, &tr, &te) != 0) {
    std::fprintf(stderr, "redori-server: cannot take standard input and output: %s\n",
                 std::strerror(te.oserr));
    return 1;
  }
  logf("started: serving %s on standard input and output (pid %d)", data.c_str(),
       static_cast<int>(getpid()));
  const auto began = Clock::now();
  PipeSlot slot;
  answer_one(g, adp, std::move(tr), listen_options(opt), db, opt, slot);
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  logf("%s ended: user %s, %.3f s", slot.label().c_str(),
       slot.user().empty() ? "(none)" : slot.user().c_str(), secs);
  return 0;
}

}  // namespace redori_server
