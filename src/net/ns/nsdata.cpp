// Session data phase: send buffering, receive dispatch, markers, CONTROL, close, and the
// two-task I/O entries.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/kgd/kgd.h"
#include "net/ns/ns.h"
#include "net/ns/nsi.h"

namespace {

// Payload room in one DATA packet: the send size less the data header and any trailing id.
size_t datacap(const nscxd* x) {
  return x->sendsize - NS_DATAHDR - (x->hascid ? NS_CIDLEN : 0);
}

int badop(nsconn* c, int op) {
  nsseterr(c, op, NSE_BADARG, NSE_BADOP);
  return -1;
}

int sendfail(nsconn* c) {
  nsperr(c, NSD_SEND);
  return -1;
}

// Copies into the send buffer after the data header and flushes each time a packet is full,
// leaving the tail buffered. Example: cap 100, 30 buffered and 250 written sends 100 and 100 and
// keeps 80. NSDF_FLUSHNOW sends the tail at once; a failed flush stops with the rest uncopied.
int senddata(nsconn* c, const uint8_t* buf, size_t len, int flags) {
  nscxd* x = c->cxd.get();
  const size_t cap = datacap(x);
  while (len > 0) {
    const size_t n = std::min(cap - x->sfill, len);
    std::memcpy(x->sbuf.data() + NS_DATAHDR + x->sfill, buf, n);
    x->sfill += n;
    buf += n;
    len -= n;
    if (x->sfill == cap && nsdofls(c, 0) != 0) return -1;
  }
  if ((flags & NSDF_FLUSHNOW) != 0 && x->sfill > 0) return nsdofls(c, 0);
  return 0;
}

// Sends a MARKER of type 1 or 2 with at most one data byte. Type 1 first flushes pending data so
// the marker stays behind it; type 2 drops it instead. A type 1 marker without a byte goes out as
// type 0.
int sendmarker(nsconn* c, const uint8_t* buf, size_t len, uint8_t type) {
  nscxd* x = c->cxd.get();
  if (len > 1) {
    nsseterr(c, NSOP_SEND, NSE_BADARG, NSE_TOOBIG);
    return -1;
  }
  if (type == 2) {
    x->sfill = 0;  // an attention marker overtakes what was not sent yet
  } else if (x->sfill > 0 && nsdofls(c, 0) != 0) {
    return -1;
  }
  nsmkpk m;
  m.type = type;
  m.hasdata = len == 1;
  m.data = len == 1 ? buf[0] : 0;
  if (len == 0 && type == 1) m.type = 0;
  size_t end = 0;
  if (nsmkput(x->sbuf, x->ver, m, &end) != 0 || nspsend(x, NSPTMK, end) != 0) return sendfail(c);
  return 0;
}

// Applies a CONTROL packet. 0, or -1 for a malformed one.
int control(nscxd* x, std::span<const uint8_t> pkt) {
  if (x->ver < NSV_CFI) return 0;  // not understood before: ignored
  uint16_t cmd = 0;
  std::span<const uint8_t> a;
  if (nscnlget(pkt, &cmd, &a) != 0) return -1;
  switch (cmd) {
    case NSCNLC_CFI:
      // A short argument is malformed; a longer one is taken with the extra bytes ignored.
      if (a.size() < sizeof x->cfi) return -1;
      std::memcpy(x->cfi, a.data(), sizeof x->cfi);
      return 0;
    case NSCNLC_POOLA:
      if (a.size() < 2) return -1;
      x->poola = kgdget16(a.data());
      return 0;
    case NSCNLC_PADDR: {
      if (a.size() < 2) return -1;
      // The address has a two-byte length before it, and that length must fit in what arrived.
      const size_t n = kgdget16(a.data());
      if (a.size() < 2 + n) return -1;
      x->pooladdr.assign(reinterpret_cast<const char*>(a.data() + 2), n);
      return 0;
    }
    default:
      return 0;  // 3, 5 and commands this side does not know
  }
}

// Hands over up to len bytes of the unread window rpos..rend and advances rpos, so a small buffer
// takes a packet in pieces; len becomes the count, 0 when nothing is left.
int deliver(nscxd* x, uint8_t* buf, size_t* len) {
  const size_t n = std::min(*len, x->rend - x->rpos);
  if (n > 0) std::memcpy(buf, x->rbuf.data() + x->rpos, n);
  x->rpos += n;
  *len = n;
  return 0;
}

// Unread data of the current packet is returned first; a packet is read only once it is used up,
// and after NSS_EOF none is. op reports data, end of data, marker, control or CONNECT; flags, when
// non-null, gets the data flags or the marker type.
int receive(nsconn* c, uint8_t* buf, size_t* len, int* op, int* flags) {
  nscxd* x = c->cxd.get();
  if (x->rpos < x->rend) {
    *op = NSDO_DATA;
    return deliver(x, buf, len);
  }
  if (x->state == NSS_EOF) {
    nsseterr(c, NSOP_RECV, NSE_EOF, 0);
    return -1;
  }
  for (;;) {
    size_t n = 0;
    if (nsprecv(x, 0, &n) != 0) {
      nsperr(c, NSD_RECV);
      return -1;
    }
    std::span<const uint8_t> pkt(x->rbuf.data(), n);
    switch (pkt[NSH_TYPE]) {
      case NSPTDA: {
        if (n < NS_DATAHDR) {
          nsseterr(c, NSOP_RECV, NSE_BADPKT, 0);
          return -1;
        }
        uint16_t df = kgdget16(pkt.data() + NSDA_FLAGS);
        // NSDF_NOTED is remembered in noted20 and removed before the other checks and before flags
        // are reported.
        if ((df & NSDF_NOTED) != 0) {
          x->noted20 = true;
          df &= ~NSDF_NOTED;
        }
        if ((df & NSDF_GIVETURN) != 0) {
          nsseterr(c, NSOP_RECV, NSE_PROTOCOL, 0);
          return -1;
        }
        // A confirm request is answered with a header-only DATA packet; pending data is flushed
        // first so it goes out before the answer.
        if ((df & NSDF_CONFIRM) != 0) {
          // Answered before the payload is handed on, so the peer's wait ends first.
          if (x->sfill > 0 && nsdofls(c, 0) != 0) return -1;
          const uint16_t ack =
              (x->tchar & 0x0040) != 0 ? (NSDF_CONFIRMED | NSDF_SHUT) : NSDF_CONFIRMED;
          kgdput16(x->sbuf.data() + NSDA_FLAGS, ack);
          if (nspsend(x, NSPTDA, NS_DATAHDR) != 0) return sendfail(c);
        }
        // The window starts after the data header and ends at the body length, without any
        // stripped id.
        x->rpos = NS_DATAHDR;
        x->rend = n;
        if (flags != nullptr) *flags = df;
        // An EOF packet may still carry data, delivered with op NSDO_EOF; once the window is
        // empty, later calls fail with NSE_EOF.
        if ((df & NSDF_EOF) != 0) {
          x->state = NSS_EOF;
          *op = NSDO_EOF;
          return deliver(x, buf, len);
        }
        if (x->rend == x->rpos) continue;  // nothing for the caller in this one
        *op = NSDO_DATA;
        return deliver(x, buf, len);
      }
      case NSPTMK: {
        nsmkpk m;
        if (nsmkget(pkt, x->ver, &m) != 0) {
          nsseterr(c, NSOP_RECV, NSE_BADPKT, 0);
          return -1;
        }
        *op = NSDO_MARKER;
        if (flags != nullptr) *flags = m.type;
        // The byte is given only when the caller's buffer has room for it; otherwise len is 0 and
        // the marker is still reported.
        if (m.hasdata && *len >= 1) {
          buf[0] = m.data;
          *len = 1;
        } else {
          *len = 0;
        }
        return 0;
      }
      case NSPTCNL:
        if (control(x, pkt) != 0) {
          nsseterr(c, NSOP_RECV, NSE_BADPKT, 0);
          return -1;
        }
        *op = NSDO_CONTROL;
        *len = 0;
        return 0;
      // A peer's END is stored as a transport end of file, and NSS_CLOSED makes isopen treat the
      // connection as not open.
      case NSPTEND:
        x->nte = nterr{NTO_RD, NTE_EOF, 0, 0};
        nsseterr(c, NSOP_RECV, NSE_EOF, NSE_TRANSPORT);
        x->state = NSS_CLOSED;
        return -1;
      // A CONNECT in the data phase is only reported; its contents are not read.
      case NSPTCN:
        *op = NSDO_CONNECT;
        *len = 0;
        return 0;
      default:
        nsseterr(c, NSOP_RECV, NSE_PROTOCOL, 0);
        return -1;
    }
  }
}

}  // namespace

// Sends the buffered bytes as one DATA packet with the given flags; a packet with flags only goes
// out even when nothing is buffered, as a close needs. sfill is cleared before sending, so the
// bytes are not kept for a retry.
int nsdofls(nsconn* c, uint16_t dflags) {
  nscxd* x = c->cxd.get();
  if (x->sfill == 0 && dflags == 0) return 0;
  kgdput16(x->sbuf.data() + NSDA_FLAGS, dflags);
  const size_t end = NS_DATAHDR + x->sfill;
  x->sfill = 0;
  if (nspsend(x, NSPTDA, end) != 0) return sendfail(c);
  return 0;
}

// Single entry for the data phase. A null connection, op or len returns -1 with no record; a bad
// op or direction is recorded; then only NSS_DATA and NSS_EOF pass. Receive takes only NSDO_DATA,
// and after the peer's end of file sending is refused except for NSDO_CLOSE.
int nsdo(nsconn* c, int dir, uint8_t* buf, size_t* len, int* op, int* flags) {
  if (c == nullptr || op == nullptr || len == nullptr) return -1;
  const int sop = dir == NSD_RECV ? NSOP_RECV : NSOP_SEND;
  if (*op < 1 || *op > NSDO_MAX || (dir != NSD_SEND && dir != NSD_RECV)) return badop(c, sop);
  nscxd* x = c->cxd.get();
  if (x == nullptr || (x->state != NSS_DATA && x->state != NSS_EOF)) {
    nsseterr(c, sop, NSE_BADSTATE, NSE_NOTINSTATE);
    return -1;
  }
  if (dir == NSD_RECV) {
    if (*op != NSDO_DATA) return badop(c, sop);
    return receive(c, buf, len, op, flags);
  }
  if (x->state == NSS_EOF && *op != NSDO_CLOSE) {
    nsseterr(c, sop, NSE_SENDEOF, 0);
    return -1;
  }
  const int f = flags != nullptr ? *flags : 0;
  switch (*op) {
    case NSDO_DATA:
      return senddata(c, buf, *len, f);
    case NSDO_FLUSH:
      return nsdofls(c, 0);
    // The buffer goes out as a packet of its own: pending data is flushed first to keep the order,
    // and a buffer larger than one packet is refused.
    case NSDO_PREP:
      if (*len > datacap(x)) {
        nsseterr(c, sop, NSE_BADARG, NSE_TOOBIG);
        return -1;
      }
      if (x->sfill > 0 && nsdofls(c, 0) != 0) return -1;
      std::memcpy(x->sbuf.data() + NS_DATAHDR, buf, *len);
      x->sfill = *len;
      return nsdofls(c, 0);
    case NSDO_GIVETURN:
    case NSDO_CONFIRM:
      nsseterr(c, sop, NSE_BADSTATE, NSE_NOTINSTATE);  // full duplex only
      return -1;
    case NSDO_MARKER:
      return sendmarker(c, buf, *len, 1);
    case NSDO_ATTN:
      return sendmarker(c, buf, *len, 2);
    case NSDO_CLOSE:
      return nsdofls(c, NSDF_EOF);
    default:
      return badop(c, sop);
  }
}

namespace {

// How long the answering side reads what a closing caller still sends.
constexpr int kLingerMs = 1000;

// The answering side's half of an orderly close: a socket closed with bytes of the caller
// still unread goes out as a reset, which the caller may take for a failure. Its sending
// half is shut, and what arrives is read and dropped until the caller closes. A caller
// that went silent (the bound ran out) or already closed is not waited for.
void drain_to_close(nsconn* c) {
  nscxd* x = c->cxd.get();
  // The transport's own last error is preferred, else the one in the error record.
  const int last = x->nte.ntno != 0 ? x->nte.ntno : c->err.ntno;
  if (last == NTE_TIMEOUT || last == NTE_EOF || last == NTE_LOST) return;
  nterr te;
  if (x->adp->vec->ctl == nullptr || x->adp->vec->ctl(x->tr.get(), NTCTL_SHUTWR, nullptr, &te) != 0)
    return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  uint8_t scratch[4096];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    int ms = static_cast<int>(left.count());
    // Each read waits only for what is left of kLingerMs; a failed control call, a read error or
    // end of file ends the drain.
    if (ms <= 0 || x->adp->vec->ctl(x->tr.get(), NTCTL_RDTIMEO, &ms, &te) != 0) return;
    size_t n = sizeof scratch;
    if (ntread(x->adp, x->tr.get(), scratch, &n, &te) != 0) return;
  }
}

}  // namespace

// Orderly close: sends a closing DATA packet while in the data phase, drains as the answering
// side, runs the disconnect hook for a connection with hook state, then closes the transport and
// frees the context. A second call finds no context and returns 0.
int nsdisc(nsconn* c) {
  if (c == nullptr || !c->cxd) return 0;
  // The error record keeps the reason the connection ends, not a failure of the close.
  const nserr why = c->err;
  nscxd* x = c->cxd.get();
  if (x->state == NSS_DATA) {
    int op = NSDO_CLOSE;
    size_t len = 0;
    nsdo(c, NSD_SEND, nullptr, &len, &op, nullptr);  // best effort: the peer may be gone
  }
  if (x->server && x->tr) drain_to_close(c);
  // The hook runs while the transport is still open.
  if (x->na && c->g != nullptr && c->g->na.disc != nullptr) c->g->na.disc(c, c->g->na.arg);
  x->na.reset();
  nterr te;
  if (x->tr) x->adp->vec->disc(&x->tr, NTDISC_ORDERLY, &te);
  c->cxd.reset();
  c->err = why;
  return 0;
}

void nssetintr(int fd) {
  ntsetintr(fd);
}

void nssetwaithook(void (*hook)()) {
  ntsetwaithook(hook);
}

// Abortive close: nothing is flushed or drained, the transport is disconnected with NTDISC_ABORT,
// and the error record is left as it is.
int nsclose(nsconn* c) {
  if (c == nullptr || !c->cxd) return 0;
  nscxd* x = c->cxd.get();
  if (x->na && c->g != nullptr && c->g->na.disc != nullptr) c->g->na.disc(c, c->g->na.arg);
  x->na.reset();
  nterr te;
  if (x->tr) x->adp->vec->disc(&x->tr, NTDISC_ABORT, &te);
  c->cxd.reset();
  return 0;
}

namespace {

nsconn* conn(void* hdl) {
  return static_cast<nsconn*>(hdl);
}
bool isopen(nsconn* c) {
  return c != nullptr && c->cxd && c->cxd->state != NSS_CLOSED;
}

int recvone(nsconn* c, uint8_t* p, size_t* len, int* op, int* flags) {
  *op = NSDO_DATA;
  return nsdo(c, NSD_RECV, p, len, op, flags);
}

}  // namespace

// Without eom the bytes may stay buffered until a packet fills or a flush; a failure returns the
// session's error number.
int nioqsn(void* hdl, const uint8_t* p, size_t n, bool eom) {
  nsconn* c = conn(hdl);
  if (!isopen(c)) return NIO_NOTOPEN;
  int op = NSDO_DATA, flags = eom ? NSDF_FLUSHNOW : 0;
  if (nsdo(c, NSD_SEND, const_cast<uint8_t*>(p), &n, &op, &flags) != 0) return c->err.ans;
  return 0;
}

int nioqfl(void* hdl) {
  nsconn* c = conn(hdl);
  if (!isopen(c)) return NIO_NOTOPEN;
  int op = NSDO_FLUSH;
  size_t len = 0;
  if (nsdo(c, NSD_SEND, nullptr, &len, &op, nullptr) != 0) return c->err.ans;
  return 0;
}

// Receives the next data. A break seen earlier is reported again until nioqrs clears it.
// Non-blocking with nothing buffered returns NIO_WOULDBLOCK when the transport reports nothing
// waiting; a failed test falls through to a blocking receive.
int nioqrc(void* hdl, uint8_t* p, size_t cap, size_t* got, bool nonblock) {
  nsconn* c = conn(hdl);
  *got = 0;
  if (!isopen(c)) return NIO_NOTOPEN;
  nscxd* x = c->cxd.get();
  if (x->brk) return NIO_BREAKRCVD;
  if (nonblock && x->rpos == x->rend) {
    int ready = 0;
    if (x->adp->vec->seltst(x->tr.get(), &ready, &x->nte) == 0 && ready == 0) return NIO_WOULDBLOCK;
  }
  for (;;) {
    size_t len = cap;
    int op = 0, flags = 0;
    if (recvone(c, p, &len, &op, &flags) != 0) return c->err.ans == NSE_EOF ? NIO_EOF : c->err.ans;
    switch (op) {
      case NSDO_DATA:
        *got = len;
        return 0;
      case NSDO_EOF:
        *got = len;
        // Data of the last packet is returned first; the next call then gets NIO_EOF.
        return len > 0 ? 0 : NIO_EOF;
      case NSDO_MARKER:
        x->brk = true;
        return NIO_BREAKRCVD;
      // Control and CONNECT reports carry nothing for this caller, so the next packet is read.
      default:
        continue;  // CONTROL: nothing for the caller
    }
  }
}

int nioqwa(void* hdl, int (*cb)(void* arg, int mode), void* arg) {
  if (!isopen(conn(hdl))) return NIO_NOTOPEN;
  // Calls cb with mode 0 until it returns 0; the connection is not read meanwhile.
  while (cb(arg, 0) != 0) {
  }
  return 0;
}

int nioqsm(void* hdl, uint8_t byte) {
  nsconn* c = conn(hdl);
  if (!isopen(c)) return NIO_NOTOPEN;
  int op = NSDO_MARKER;
  size_t len = 1;
  if (nsdo(c, NSD_SEND, &byte, &len, &op, nullptr) != 0) return NIO_MARKFAIL;
  return 0;
}

// A break is a one-byte marker carrying NIO_BREAK.
int nioqbr(void* hdl) {
  return nioqsm(hdl, NIO_BREAK);
}

// Reads only when the transport reports input waiting, and then one packet, with len 0 so any data
// stays in the window for the next receive.
int nioqts(void* hdl) {
  nsconn* c = conn(hdl);
  if (!isopen(c)) return NIO_NOTOPEN;
  nscxd* x = c->cxd.get();
  if (x->brk) return NIO_BREAKRCVD;
  if (x->rpos < x->rend) return 0;  // data first: a break behind it is seen in turn
  int ready = 0;
  if (x->adp->vec->seltst(x->tr.get(), &ready, &x->nte) != 0 || ready == 0) return 0;
  size_t len = 0;  // take the packet in, deliver nothing: data stays for the next receive
  int op = 0, flags = 0;
  if (recvone(c, nullptr, &len, &op, &flags) != 0)
    return c->err.ans == NSE_EOF ? NIO_EOF : c->err.ans;
  if (op == NSDO_MARKER) {
    x->brk = true;
    return NIO_BREAKRCVD;
  }
  // An EOF is reported only once no data is left in the window.
  return op == NSDO_EOF && x->rpos == x->rend ? NIO_EOF : 0;
}

// Reset exchange: drops unsent data, sends a marker carrying NIO_RESET, then reads and discards
// until the peer's own reset marker arrives, so both sides resume in step. The break flag is
// cleared only after that.
int nioqrs(void* hdl) {
  nsconn* c = conn(hdl);
  if (!isopen(c)) return NIO_NOTOPEN;
  nscxd* x = c->cxd.get();
  x->sfill = 0;  // what was not sent belongs to the abandoned call
  if (int rc = nioqsm(hdl, NIO_RESET); rc != 0) return rc;
  for (;;) {
    // The window is emptied each round, since receive would otherwise return buffered data instead
    // of reading the next packet.
    x->rpos = x->rend = 0;  // what is left of a data packet is dropped
    uint8_t b = 0;
    size_t len = 1;
    int op = 0, flags = 0;
    if (recvone(c, &b, &len, &op, &flags) != 0) return c->err.ans == NSE_EOF ? NIO_EOF : c->err.ans;
    if (op == NSDO_EOF) return NIO_EOF;
    if (op == NSDO_MARKER && len == 1 && b == NIO_RESET) break;
  }
  x->rpos = x->rend = 0;
  x->brk = false;
  return 0;
}

int nioqds(void* hdl) {
  return nsdisc(conn(hdl));
}
