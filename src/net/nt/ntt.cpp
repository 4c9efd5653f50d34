// TCP adapter. Sockets are always non-blocking underneath: a connection the caller
// opened in blocking mode waits in poll(), together with the interrupt descriptor,
// so that the command loop's signal can end any wait at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "net/nl/nl.h"
#include "net/nt/nt.h"
#include "net/nt/ntti.h"

namespace {

// System error to transport error, by operation.
int errmap(int e, int op, bool nonblock) {
  // ESRCH is folded into EADDRNOTAVAIL and EHOSTDOWN into ENETUNREACH, so that on a connect they
  // take the lookup and unreachable cases below; on any other operation both end as NTE_SYSERR.
  if (e == ESRCH) e = EADDRNOTAVAIL;
  if (e == EHOSTDOWN) e = ENETUNREACH;
  // An interrupted call is NTE_INTR whatever the operation, which is why this test comes before
  // the operation is looked at.
  if (e == EINTR) return NTE_INTR;
  // Only a connect on a non-blocking connection counts a full queue as under way; a read, a write,
  // or a blocking connect sees NTE_WOULDBLOCK.
  if (e == EAGAIN || e == EWOULDBLOCK)
    return (op == NTO_CON && nonblock) ? NTE_INPROGRESS : NTE_WOULDBLOCK;
  // Running out of descriptors is reported the same way for every operation; nttcall stops trying
  // further addresses on NTE_NOFILES.
  if (e == EMFILE) return NTE_NOFILES;
  if (op == NTO_CON) {
    switch (e) {
      case EACCES:
        return NTE_ACCESS;
      case EADDRINUSE:
        return NTE_ADDRINUSE;
      case EADDRNOTAVAIL:
        return NTE_LOOKUP;
      case ENETUNREACH:
        return NTE_UNREACH;
      case ETIMEDOUT:
        return NTE_TIMEOUT;
      case ECONNREFUSED:
        return NTE_REFUSED;
      case EINPROGRESS:
        return NTE_INPROGRESS;
      default:
        return NTE_SYSERR;
    }
  }
  // From here on the operation is not a connect: a reset counts as a lost connection only on a
  // read, a broken pipe or lack of buffers only on a write.
  if (e == ENOTCONN) return NTE_NOTCONN;
  if (op == NTO_RD && e == ECONNRESET) return NTE_LOST;
  if (op == NTO_WR && e == EPIPE) return NTE_LOST;
  if (op == NTO_WR && e == ENOBUFS) return NTE_NOBUFS;
  return NTE_SYSERR;
}

// Returns -1 in every case, so a caller can fill the error block and fail in one return statement.
int fail(nterr* err, int op, int ntno, int oserr) {
  return ntfail(err, op, ntno, oserr);
}

int failsys(nterr* err, int op, int e, bool nonblock = false) {
  return ntfailsys(err, op, e, nonblock);
}

int waitfd(int fd, short events, int timeout_ms, int* oserr) {
  return ntwaitfd(fd, events, timeout_ms, oserr);
}

// Interruptible sleep between connect retries; 0 when the time passed.
int pause_s(int seconds) {
  int oserr = 0;
  int r = waitfd(-1, POLLIN, seconds * 1000, &oserr);  // poll() skips the negative descriptor
  return r == NTE_TIMEOUT ? 0 : r;
}

int newsock(int* fd, int family, int op, nterr* err) {
  // Every socket is made non-blocking; blocking behaviour is produced later by waiting in
  // ntwaitfd. On failure *fd is left untouched.
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return failsys(err, op, errno);
  *fd = s;
  return 0;
}

// A time-out setting in whole seconds; -1 when absent, not a positive number, or
// too large to count in milliseconds.
int seconds_setting(const ntprm& p, std::string_view name) {
  const std::string v = ntprmstr(p, name, "");
  long s = 0;
  // The value returned is in milliseconds, ready for ntwaitfd: "30" gives 30000, while "30s" (text
  // left over), "0", or "2147484" (above INT_MAX/1000 = 2147483) give -1, which makes the wait
  // unlimited.
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || s <= 0 ||
      s > std::numeric_limits<int>::max() / 1000)
    return -1;
  return static_cast<int>(s * 1000);
}

// A calling connection hears of a peer that vanished without a word (a host gone,
// a cable cut) through keepalive, and waits no longer than the settings allow.
void call_settings(ntgbl* g, ntttcx* c) {
  int one = 1;
  // NTF_BROKEN records that keepalive is really on; nttdisc turns it off again only when this bit
  // is set.
  if (::setsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0) c->flags |= NTF_BROKEN;
  // These limits apply when a read or write must wait; -1 lets it wait without end.
  c->rdlimit = seconds_setting(g->prm, "tcp.recv_timeout");
  c->wrlimit = seconds_setting(g->prm, "tcp.send_timeout");
}

// One address of a call. 0 when connected (or under way on a non-blocking connection).
int callone(const sockaddr_storage& to, const ntopt* o, ntttcx* c, nterr* err) {
  const bool nb = (c->flags & NTF_NOBLOCK) != 0;
  // Delay in seconds before each retry after ENOBUFS, doubling each time: with a retry limit of 8
  // the waits are 1, 2, 4 and 8 seconds, and the next delay of 16 ends the call; with a limit of 0
  // the first ENOBUFS fails at once.
  int delay = 1;
  if (newsock(&c->fd, to.ss_family, NTO_CON, err) != 0) return -1;
  // A socket reads and writes through one descriptor, so the write descriptor is the same number.
  c->wfd = c->fd;
  for (;;) {
    int r = ::connect(c->fd, reinterpret_cast<const sockaddr*>(&to), ntaddrlen(to));
    if (r == 0) return 0;
    int e = errno;
    // A blocking call waits for writability up to the option's time-out (negative means no limit),
    // then takes the connect's outcome from SO_ERROR; a non-zero outcome falls through to the
    // tests below, such as a refusal that is mapped by failsys.
    if (e == EINPROGRESS) {
      if (nb) {
        // The caller completes it later; the error block says so.
        fail(err, NTO_CON, NTE_INPROGRESS, e);
        return 0;
      }
      int oserr = 0;
      int w = waitfd(c->fd, POLLOUT, o->timeout_ms, &oserr);
      // A time-out carries ETIMEDOUT as the system error so the error block is complete even
      // though poll set none.
      if (w != 0) return fail(err, NTO_CON, w, w == NTE_TIMEOUT ? ETIMEDOUT : oserr);
      socklen_t sl = sizeof e;
      if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &e, &sl) != 0) e = errno;
      if (e == 0) return 0;
    }
    // Treated as a connection under way: the call succeeds, and the error block carries
    // NTE_INPROGRESS or NTE_WOULDBLOCK for the caller to act on.
    if (e == EAGAIN) {
      fail(err, NTO_CON, nb ? NTE_INPROGRESS : NTE_WOULDBLOCK, e);
      return 0;
    }
    // Both cases retry on a fresh socket; an interrupt retries at once and without limit, while a
    // lack of buffers first sleeps the growing delay, which an interrupt can cut short.
    if (e == EINTR || e == ENOBUFS) {
      if (e == ENOBUFS) {
        if (delay > c->retrylimit) return failsys(err, NTO_CON, e, nb);
        if (int w = pause_s(delay); w != 0) return fail(err, NTO_CON, w, 0);
        delay *= 2;
      }
      ::close(c->fd);
      c->setfd(-1);
      if (newsock(&c->fd, to.ss_family, NTO_CON, err) != 0) return -1;
      c->wfd = c->fd;
      continue;
    }
    return failsys(err, NTO_CON, e, nb);
  }
}

// A null option pointer is replaced by a default-constructed one, so every branch below may read
// o.
int nttcon(ntgbl* g, const ntaddr* a, int mode, const ntopt* o, ntcx* lsn, ntcxp* out, nterr* err) {
  static const ntopt dflt{};
  if (o == nullptr) o = &dflt;
  switch (mode) {
    case NTCON_CALL: {
      auto c = std::make_unique<ntttcx>();
      // On failure the new connection goes out of scope here and is destroyed instead of being
      // handed out.
      if (nttcall(g, a, o, c.get(), err) != 0) return -1;
      *out = std::move(c);
      return 0;
    }
    case NTCON_LISTEN: {
      auto c = std::make_unique<ntttcx>();
      if (nttlisten(a, o, c.get(), err) != 0) return -1;
      *out = std::move(c);
      return 0;
    }
    case NTCON_ANSWER: {
      auto* l = tcx(lsn);
      // Answering needs a listening connection to accept from; anything else is a bad operation.
      if (l == nullptr || !l->listener) return fail(err, NTO_CON, NTE_BADOP, 0);
      std::unique_ptr<ntttcx> c;
      if (ntaccept(l, o, &c, err) != 0) return -1;
      // ntaccept leaves out empty, so it makes the connection; nttfinish then records its local
      // address and sets no-delay as for a call.
      nttfinish(g, c.get());
      *out = std::move(c);
      return 0;
    }
    default:
      return fail(err, NTO_CON, NTE_BADOP, 0);
  }
}

int nttwru(ntcx* cx, std::uint8_t b, nterr* err) {
  // The single byte goes out as TCP urgent data; MSG_NOSIGNAL keeps a vanished peer from raising
  // SIGPIPE.
  if (::send(tcx(cx)->fd, &b, 1, MSG_OOB | MSG_NOSIGNAL) != 1) return failsys(err, NTO_WRU, errno);
  return 0;
}

int nttrdu(ntcx* cx, std::uint8_t* b, nterr* err) {
  if (::recv(tcx(cx)->fd, b, 1, MSG_OOB) != 1) return failsys(err, NTO_RDU, errno);
  return 0;
}

}  // namespace

ntttcx::~ntttcx() {
  if (owns) {
    // A socket's write descriptor equals its read descriptor and is closed only once; a connection
    // that does not own its descriptors closes nothing.
    if (wfd >= 0 && wfd != fd) ::close(wfd);
    if (fd >= 0) ::close(fd);
  }
}

int ntfail(nterr* err, int op, int ntno, int oserr) {
  if (err != nullptr) {
    // A null error block is allowed: the failure is then only the -1 result. The secondary code is
    // always cleared.
    err->op = op;
    err->ntno = ntno;
    err->oserr = oserr;
    err->secondary = 0;
  }
  return -1;
}

int ntfailsys(nterr* err, int op, int e, bool nonblock) {
  return ntfail(err, op, errmap(e, op, nonblock), e);
}

int ntwaitfd(int fd, short events, int timeout_ms, int* oserr) {
  using clock = std::chrono::steady_clock;
  // The deadline is fixed once, so restarts after EINTR or a dropped interrupt descriptor do not
  // lengthen the total wait.
  const auto end = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  bool intrbad = false;  // the interrupt descriptor was closed under us: stop watching it
  // The hook runs only when the call may really block; a zero time-out is a single check.
  if (timeout_ms != 0) ntbeforewait();
  for (;;) {
    // The interrupt descriptor is fetched anew on every round; once it proved invalid it is left
    // out.
    pollfd p[2] = {{fd, events, 0}, {intrbad ? -1 : ntgetintr(), POLLIN, 0}};
    const nfds_t n = p[1].fd >= 0 ? 2 : 1;
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
      // Remaining time is recomputed each round: a 5000 ms wait restarted after 1200 ms polls for
      // 3800 ms; a negative time-out keeps poll waiting without limit.
      wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int r = ::poll(p, n, wait);
    if (r < 0) {
      if (errno == EINTR) continue;  // a signal without a byte on the pipe changes nothing
      *oserr = errno;
      return NTE_SYSERR;
    }
    // An invalid interrupt descriptor is dropped and the poll repeated, so the wait goes on for
    // the descriptor alone.
    if (n == 2 && (p[1].revents & POLLNVAL) != 0) {
      intrbad = true;
      continue;
    }
    // The interrupt is tested before the descriptor, so when both are ready the wait reports
    // NTE_INTR.
    if (n == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return NTE_INTR;
    if (r == 0) return NTE_TIMEOUT;
    // Error or hang-up events also count as ready; the following read or write then reports the
    // actual condition.
    if (p[0].revents != 0) return 0;
  }
}

void ntlose(ntttcx* c) {
  // Only a socket is shut down; after this its reads see end of stream. A pipe is left as it is.
  if (c->sock) ::shutdown(c->fd, SHUT_RDWR);
}

void nttfinish(ntgbl* g, ntttcx* c) {
  socklen_t sl = sizeof c->local;
  ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&c->local), &sl);
  c->fdtext = std::to_string(c->fd);
  int one = 1;
  // The setting defaults to on; NTF_NODELAY is set only when the option really took.
  if (ntprmbool(g->prm, "tcp.nodelay", true) != 0 &&
      ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0)
    c->flags |= NTF_NODELAY;
  // Keepalive is set again on the final descriptor when the options asked for it.
  if ((c->flags & NTF_BROKEN) != 0) ::setsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

int nttcall(ntgbl* g, const ntaddr* a, const ntopt* o, ntttcx* c, nterr* err) {
  // Only these four option bits carry over to a calling connection.
  c->flags = o->flags & (NTF_NOBLOCK | NTF_ASYNC | NTF_CALLBACK | NTF_BROKEN);
  // The retry setting becomes the largest backoff delay, in seconds, for ENOBUFS in callone: 32,
  // 8, or 0 for no retry.
  c->retrylimit = o->retry == NTRETRY_LONG ? 32 : o->retry == NTRETRY_DEFAULT ? 8 : 0;
  c->tchar = NTTCP_CHAR;
  for (std::size_t i = 0;; ++i) {
    // The first address is a->ss, the rest come from a->more in order; i == a->more.size() marks
    // the last one.
    const sockaddr_storage& to = i == 0 ? a->ss : a->more[i - 1];
    // Each address gets a fresh error block so that an earlier address's failure is not reported
    // for a later success.
    nterr e{};
    if (callone(to, o, c, &e) == 0) {
      if (e.ntno != 0 && err != nullptr) *err = e;  // a non-blocking call under way
      c->peer = to;
      break;
    }
    if (err != nullptr) *err = e;
    // An interrupt, the connect's time-out or a lack of descriptors ends the whole call;
    // an address that does not answer gives way to the next one.
    if (i == a->more.size() || e.ntno == NTE_INTR || e.ntno == NTE_TIMEOUT || e.ntno == NTE_NOFILES)
      return -1;
    // The failed address's socket is closed before the next address gets its own.
    if (c->fd >= 0) ::close(c->fd);
    c->setfd(-1);
  }
  nttfinish(g, c);
  call_settings(g, c);
  return 0;
}

int nttlisten(const ntaddr* a, const ntopt* o, ntttcx* c, nterr* err) {
  c->listener = true;
  c->tchar = NTTCP_CHAR;
  // A listener keeps only the non-blocking bit; accepted connections take their flags from the
  // answer's options.
  c->flags = o->flags & NTF_NOBLOCK;
  if (newsock(&c->fd, a->ss.ss_family, NTO_CON, err) != 0) return -1;
  c->wfd = c->fd;
  int one = 1;
  ::setsockopt(c->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(c->fd, reinterpret_cast<const sockaddr*>(&a->ss), ntaddrlen(a->ss)) != 0 ||
      ::listen(c->fd, o->backlog >= 0 ? o->backlog : 16) != 0)
    return failsys(err, NTO_CON, errno);
  socklen_t sl = sizeof c->local;
  ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&c->local), &sl);
  c->fdtext = std::to_string(c->fd);
  return 0;
}

int ntaccept(ntttcx* l, const ntopt* o, std::unique_ptr<ntttcx>* out, nterr* err) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t sl = sizeof peer;
    int s = ::accept4(l->fd, reinterpret_cast<sockaddr*>(&peer), &sl, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s >= 0) {
      // An existing connection object in out is reused; only an empty one is created here.
      if (!*out) *out = std::make_unique<ntttcx>();
      ntttcx* c = out->get();
      c->setfd(s);
      c->peer = peer;
      c->tchar = l->tchar;
      // The accepted socket takes the answer's non-blocking and keepalive bits, not the
      // listener's.
      c->flags = o->flags & (NTF_NOBLOCK | NTF_BROKEN);
      return 0;
    }
    int e = errno;
    // An aborted pending connection or an interrupted accept is simply retried.
    if (e == ECONNABORTED || e == EINTR) continue;
    // Whether to wait is decided by the listener's own mode; a non-blocking listener gets
    // NTE_WOULDBLOCK through failsys.
    if ((e == EAGAIN || e == EWOULDBLOCK) && (l->flags & NTF_NOBLOCK) == 0) {
      int oserr = 0;
      int w = waitfd(l->fd, POLLIN, o->timeout_ms, &oserr);
      if (w != 0) return fail(err, NTO_CON, w, oserr);
      continue;
    }
    return failsys(err, NTO_CON, e);
  }
}

int nttdisc(ntcxp* cxp, int how, nterr*) {
  if (cxp == nullptr || !*cxp) return 0;
  auto* c = tcx(cxp->get());
  // Socket options are changed only on a socket this connection owns; pipes and borrowed
  // descriptors are left alone.
  if (c->fd >= 0 && c->owns && c->sock) {
    int off = 0;
    if ((c->flags & NTF_BROKEN) != 0)
      ::setsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off);
    if (how == NTDISC_ABORT) {
      // A linger time of zero makes the close reset the connection and drop unsent data.
      linger lg{1, 0};
      ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
  }
  cxp->reset();  // closes the descriptors when owned
  return 0;
}

// *len is the buffer size on entry and the bytes read on success; a zero length returns at once
// without touching the descriptor.
int nttrd(ntcx* cx, std::uint8_t* buf, std::size_t* len, nterr* err) {
  auto* c = tcx(cx);
  if (c->fd < 0 || c->listener) return fail(err, NTO_RD, NTE_NOTCONN, 0);
  if (*len == 0) return 0;
  const bool blocking = (c->flags & NTF_NOBLOCK) == 0;
  // Right after a request went out its answer is not in yet: a read first
  // would only find the socket empty.
  bool wait = blocking && c->sent;
  c->sent = false;
  for (;;) {
    if (wait) {
      int oserr = 0;
      // A per-call read time-out (0 or more ms) only fails the read; expiry of the configured
      // limit, used when no per-call time-out is set, also shuts the socket down.
      const bool limit = c->rdtimeout < 0;
      if (int w = waitfd(c->fd, POLLIN, limit ? c->rdlimit : c->rdtimeout, &oserr); w != 0) {
        if (w == NTE_TIMEOUT && limit) ntlose(c);
        return fail(err, NTO_RD, w, w == NTE_TIMEOUT ? ETIMEDOUT : oserr);
      }
    }
    // A socket is read with recv, a pipe with read.
    ssize_t n = c->sock ? ::recv(c->fd, buf, *len, 0) : ::read(c->fd, buf, *len);
    if (n > 0) {
      *len = static_cast<std::size_t>(n);
      return 0;
    }
    // End of stream is its own error, NTE_EOF, never a zero-byte success.
    if (n == 0) return fail(err, NTO_RD, NTE_EOF, 0);
    int e = errno;
    // After an interrupt the read is tried again at once; after an empty socket on a blocking
    // connection, only once it becomes readable.
    wait = false;
    if (e == EINTR) continue;
    if ((e == EAGAIN || e == EWOULDBLOCK) && blocking) {
      wait = true;
      continue;
    }
    return failsys(err, NTO_RD, e);
  }
}

// A write may be partial: *len returns the bytes taken, and the caller must send the rest.
int nttwr(ntcx* cx, const std::uint8_t* buf, std::size_t* len, nterr* err) {
  auto* c = tcx(cx);
  if (c->wfd < 0 || c->listener) return fail(err, NTO_WR, NTE_NOTCONN, 0);
  if (*len == 0) return 0;
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error to report, not a reason to die.
    // A pipe has no such flag; the programs that write to one ignore SIGPIPE.
    ssize_t n = c->sock ? ::send(c->wfd, buf, *len, MSG_NOSIGNAL) : ::write(c->wfd, buf, *len);
    if (n >= 0) {
      *len = static_cast<std::size_t>(n);
      // Marks a request as sent so that the next blocking read waits before its first try.
      c->sent = n > 0;
      return 0;
    }
    int e = errno;
    if (e == EINTR) continue;
    if ((e == EAGAIN || e == EWOULDBLOCK) && (c->flags & NTF_NOBLOCK) == 0) {
      int oserr = 0;
      // A blocking write waits for room up to the write limit; its expiry shuts the socket down so
      // the connection reads as ended.
      if (int w = waitfd(c->wfd, POLLOUT, c->wrlimit, &oserr); w != 0) {
        if (w == NTE_TIMEOUT) ntlose(c);
        return fail(err, NTO_WR, w, w == NTE_TIMEOUT ? ETIMEDOUT : oserr);
      }
      continue;
    }
    return failsys(err, NTO_WR, e);
  }
}

int nttctl(ntcx* cx, int req, int* val, nterr* err) {
  auto* c = tcx(cx);
  auto setflag = [&](unsigned bit, bool on) {
    c->flags = on ? (c->flags | bit) : (c->flags & ~bit);
  };
  switch (req) {
    // These only switch the flag: descriptors stay non-blocking, and the flag decides whether
    // reads, writes and accepts wait.
    case NTCTL_NBON:
      setflag(NTF_NOBLOCK, true);
      return 0;
    case NTCTL_NBOFF:
      setflag(NTF_NOBLOCK, false);
      return 0;
    case NTCTL_ASYNC:
      // A null or zero value turns the bit off.
      setflag(NTF_ASYNC, val != nullptr && *val != 0);
      return 0;
    case NTCTL_CALLBACK:
      setflag(NTF_CALLBACK, val != nullptr && *val != 0);
      return 0;
    case NTCTL_NODELAY: {
      int on = val != nullptr && *val != 0 ? 1 : 0;
      // The flag follows the socket only after setsockopt succeeded.
      if (::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return failsys(err, NTO_CTL, errno);
      setflag(NTF_NODELAY, on != 0);
      return 0;
    }
    case NTCTL_SHUTWR:
      // For pipes, a write end distinct from the read end is closed when owned; wfd becomes -1 in
      // every case, so later writes fail with NTE_NOTCONN.
      if (!c->sock) {
        // A pipe's end of writing is its close.
        if (c->wfd >= 0 && c->wfd != c->fd && c->owns) ::close(c->wfd);
        c->wfd = -1;
        return 0;
      }
      if (::shutdown(c->fd, SHUT_WR) != 0) return failsys(err, NTO_CTL, errno);
      return 0;
    case NTCTL_PORT:
      if (val == nullptr) return fail(err, NTO_CTL, NTE_BADOP, 0);
      *val = c->local.ss_family == AF_INET6
                 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&c->local)->sin6_port)
             : c->local.ss_family == AF_INET
                 ? ntohs(reinterpret_cast<const sockaddr_in*>(&c->local)->sin_port)
                 : 0;
      return 0;
    case NTCTL_RDTIMEO:
      if (val == nullptr) return fail(err, NTO_CTL, NTE_BADOP, 0);
      // Any negative value is stored as -1, which returns reads to the configured limit; 0 makes a
      // read check once.
      c->rdtimeout = *val < 0 ? -1 : *val;
      return 0;
    case NTCTL_DUP:
      if (val == nullptr || c->fd < 0 || !c->sock) return fail(err, NTO_CTL, NTE_BADOP, 0);
      *val = ::fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
      if (*val < 0) return failsys(err, NTO_CTL, errno);
      return 0;
    case NTCTL_FLAGS:
      if (val == nullptr) return fail(err, NTO_CTL, NTE_BADOP, 0);
      *val = static_cast<int>(c->flags);
      return 0;
    default:
      return fail(err, NTO_CTL, NTE_BADOP, 0);
  }
}

int nttwt(ntcx* cx, int events, int timeout_ms, int* ready, nterr* err) {
  int oserr = 0;
  int w = waitfd(tcx(cx)->fd, static_cast<short>(events), timeout_ms, &oserr);
  // A time-out is not an error here: it succeeds with *ready set to 0.
  if (w == NTE_TIMEOUT) {
    *ready = 0;
    return 0;
  }
  if (w != 0) return fail(err, NTO_WT, w, oserr);
  *ready = 1;
  return 0;
}

int snttmoredata(ntcx* cx, std::size_t* pending, nterr* err) {
  int n = 0;
  if (::ioctl(tcx(cx)->fd, FIONREAD, &n) != 0) return failsys(err, NTO_MOREDATA, errno);
  *pending = n > 0 ? static_cast<std::size_t>(n) : 0;
  return 0;
}

int sntseltst(ntcx* cx, int* ready, nterr* err) {
  pollfd p{tcx(cx)->fd, POLLIN, 0};
  // A zero time-out poll; any event, hang-up included, counts as ready.
  int r = ::poll(&p, 1, 0);
  if (r < 0) return failsys(err, NTO_SELTST, errno);
  *ready = r > 0 ? 1 : 0;
  return 0;
}

namespace {

int nttaddr2bnd(const ntaddr* a, std::string* out, nterr*) {
  char ip[INET6_ADDRSTRLEN] = {};
  const bool v6 = a->ss.ss_family == AF_INET6;
  if (v6)
    ::inet_ntop(AF_INET6, &a->sin6.sin6_addr, ip, sizeof ip);
  else
    ::inet_ntop(AF_INET, &a->sin.sin_addr, ip, sizeof ip);
  *out = "(ADDRESS=(PROTOCOL=tcp)(HOST=" + std::string(ip) +
         ")(PORT=" + std::to_string(ntohs(v6 ? a->sin6.sin6_port : a->sin.sin_port)) + "))";
  return 0;
}

// HOST and PORT of an ADDRESS binding; an absent keyword stays absent, an empty one empty.
int nttbnd2addr(ntgbl*, std::string_view binding, ntaddr* out, nterr* err) {
  nlnvnode* t = nullptr;
  if (nlnvcrb(binding.data(), binding.size(), &t, nullptr) != 0)
    return fail(err, NTO_BND2ADDR, NTE_BADADDR, 0);
  static const char* const kw[] = {"HOST", "PORT", nullptr};
  const char* v[2] = {};
  std::size_t l[2] = {};
  int rc = nlnvlet(t, kw, v, l);
  std::string host, port;
  const bool hashost = rc == 0 && v[0] != nullptr, hasport = rc == 0 && v[1] != nullptr;
  if (hashost) host.assign(v[0], l[0]);
  if (hasport) port.assign(v[1], l[1]);
  // The parse tree is freed before the result is checked, so both return paths below release it.
  nlnvdeb(t);
  if (rc != 0) return fail(err, NTO_BND2ADDR, NTE_BADADDR, 0);
  // A missing HOST means any local address, a missing PORT means port 0; an empty HOST means this
  // machine's name.
  return ntthp2addr(hashost ? &host : nullptr, hasport ? &port : nullptr, out, err);
}

const ntvec tcpvec = {
    nttbnd2addr,  nttaddr2bnd, nttcon,  nttdisc, nttwr,   nttrd,   nttctl,  nullptr, nttwt,
    snttmoredata, sntseltst,   nullptr, nttwru,  nttrdu,  nullptr, nullptr, nullptr, nullptr,
    nullptr,      nttwr,       nttrd,   nullptr, nullptr, nullptr, nullptr,
};

void nttdel(ntadp* a) {
  a->vec = nullptr;
}

// One part of a dotted address: decimal, octal (leading 0) or hexadecimal (0x).
bool dotpart(std::string_view s, std::size_t* pos, unsigned* v) {
  std::size_t i = *pos;
  int base = 10;
  // "0x1F" reads as hexadecimal 31, "017" as octal 15; "08" fails because 8 is not an octal digit.
  if (i < s.size() && s[i] == '0') {
    if (i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else {
      base = 8;
    }
  }
  // For hexadecimal, start lies after the prefix, so "0x" with no digits is rejected; an empty
  // part is rejected in decimal.
  std::size_t start = i;
  unsigned val = 0;
  for (; i < s.size(); ++i) {
    int d;
    char ch = s[i];
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    else
      break;
    if (d >= base) return false;
    val = val * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Checked after each digit, so a part above 255 such as "256" fails before val can overflow.
    if (val > 255) return false;
  }
  if (i == start && base != 8) return false;  // "0" alone is octal zero; "0x" alone is nothing
  *pos = i;
  *v = val;
  return true;
}

}  // namespace

bool nttdot2ip(std::string_view s, in_addr* out) {
  std::size_t pos = 0;
  std::uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    unsigned v = 0;
    if (!dotpart(s, &pos, &v)) return false;
    addr = (addr << 8) | v;
  }
  // After the fourth part only the end of text or a whitespace character may follow; anything
  // beyond that whitespace is not examined.
  if (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos])) == 0) return false;
  out->s_addr = htonl(addr);
  return true;
}

socklen_t ntaddrlen(const sockaddr_storage& a) {
  // Any family other than IPv6 is given the IPv4 length.
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int ntthp2addr(const std::string* host, const std::string* port, ntaddr* out, nterr* err) {
  ntaddr a;
  in_port_t nport = 0;  // network order
  if (port != nullptr) {
    // A port starting with a digit is decimal, read by strtoul up to the first non-digit; anything
    // else is looked up as a TCP service name.
    if (!port->empty() && std::isdigit(static_cast<unsigned char>((*port)[0])) != 0) {
      nport = htons(static_cast<std::uint16_t>(std::strtoul(port->c_str(), nullptr, 10)));
    } else {
      servent se{};
      servent* res = nullptr;
      char work[1024];
      int rc = ::getservbyname_r(port->c_str(), "tcp", &se, work, sizeof work, &res);
      if (rc != 0 || res == nullptr)
        return fail(err, NTO_BND2ADDR, NTE_LOOKUP, rc != 0 ? rc : ENOENT);
      // The service entry already holds the port in network order.
      nport = static_cast<in_port_t>(res->s_port);
    }
  }
  a.sin.sin_family = AF_INET;
  // A missing host means any local address, flagged in anyhost.
  if (host == nullptr) {
    a.sin.sin_addr.s_addr = htonl(INADDR_ANY);
    a.anyhost = true;
  } else {
    std::string h = *host;
    if (h.empty()) {
      // One byte is kept back so the name is terminated even if gethostname fills the buffer.
      char name[257] = {};
      if (::gethostname(name, sizeof name - 1) != 0) return failsys(err, NTO_BND2ADDR, errno);
      h = name;
    }
    // A bracketed literal such as "[::1]" loses its brackets; "[]" is kept as it is.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in6_addr ip6{};
    // Order of attempts: four-part dotted address, then IPv6 literal, then the resolver.
    if (nttdot2ip(h, &a.sin.sin_addr)) {
      // the family is set already
    } else if (::inet_pton(AF_INET6, h.c_str(), &ip6) == 1) {
      a.sin6.sin6_family = AF_INET6;
      a.sin6.sin6_addr = ip6;
    } else {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
      if (rc != 0 || res == nullptr)
        return fail(err, NTO_BND2ADDR, NTE_LOOKUP, rc == EAI_SYSTEM ? errno : rc);
      // IPv4 first, as this adapter always resolved names, then IPv6.
      std::vector<sockaddr_storage> all;
      // IPv4 results come before IPv6 ones; the first becomes a.ss and the rest a.more, the order
      // in which nttcall tries them.
      for (int fam : {AF_INET, AF_INET6})
        for (const addrinfo* r = res; r != nullptr; r = r->ai_next) {
          // Entries too large for sockaddr_storage are skipped; if none are left the lookup fails
          // with ENOENT.
          if (r->ai_family != fam || r->ai_addrlen > sizeof(sockaddr_storage)) continue;
          sockaddr_storage ss{};
          std::memcpy(&ss, r->ai_addr, r->ai_addrlen);
          all.push_back(ss);
        }
      ::freeaddrinfo(res);
      if (all.empty()) return fail(err, NTO_BND2ADDR, NTE_LOOKUP, ENOENT);
      a.ss = all.front();
      a.more.assign(all.begin() + 1, all.end());
    }
  }
  // The one port is written into every address, in the field that matches its family.
  auto setport = [nport](sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = nport;
    else
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = nport;
  };
  setport(a.ss);
  for (auto& m : a.more) setport(m);
  *out = std::move(a);
  return 0;
}

int nttini(ntadp* a) {
  a->name = "TCP/IP NT Protocol Adapter";
  a->banner = "TCP/IP NT Protocol Adapter for Linux";
  // The table's entries are the operations this adapter offers; its null entries mark operations
  // it does not offer.
  a->vec = &tcpvec;
  a->del = nttdel;
  return 0;
}
