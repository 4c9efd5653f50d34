// The listener: one thread per accepted connection, bounded in number; the
// process-wide interrupt descriptor ends every wait at shutdown, so each
// session rolls back and its thread ends.
#include "server/server.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "net/na/na.h"
#include "net/ns/ns.h"
#include "server/session.h"

namespace redori_server {
namespace {

constexpr int kMaxConnections = 128;
constexpr int kConnectTimeoutMs = 10000;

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

}  // namespace

int serve(srvsql::Database& db, const Options& opt, int stop_fd) {
  nsgbl g;
  nainstall(&g);
  nslsn l;
  nserr err;
  if (nslisten(&g, opt.host, static_cast<uint16_t>(opt.port), &l, &err) != 0) {
    std::fprintf(stderr, "redori-server: cannot listen on %s:%d (ARD-%05d)\n", opt.host.c_str(),
                 opt.port, err.ans);
    return 1;
  }
  ntsetintr(stop_fd);
  std::printf("listening on %s:%d\n", opt.host.c_str(), l.port);
  std::fflush(stdout);

  nslsnopt lo;
  lo.timeout_ms = kConnectTimeoutMs;
  lo.decide = [&opt](const nsconreq& q, nsansdec* d) { decide(opt, q, d); };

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
    reap();
    // Only the transport accept happens here; the connect phase runs in the
    // session's thread, so a caller that stays silent holds up no one else.
    ntopt to;
    ntcxp tr;
    nterr te;
    if (l.adp->vec->con(g.nt, nullptr, NTCON_ANSWER, &to, l.cx.get(), &tr, &te) != 0) {
      if (!stopped(stop_fd)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (static_cast<int>(workers.size()) >= kMaxConnections) {
      l.adp->vec->disc(&tr, NTDISC_ABORT, &te);
      continue;
    }
    Worker& w = workers.emplace_back();
    w.t = std::thread([&g, &l, &lo, &db, &opt, &w, tr = std::move(tr)]() mutable {
      nsconn c;
      std::string cdata;
      if (nsanswer(&g, &c, l.adp, std::move(tr), lo, &cdata) == 0) {
        {
          Conn session(db, opt, c);
          session.run();
        }
        nsdisc(&c);
      }
      w.done = true;
    });
  }
  for (auto& w : workers) w.t.join();
  nterr te;
  if (l.cx) l.adp->vec->disc(&l.cx, NTDISC_ABORT, &te);
  return 0;
}

}  // namespace redori_server
