// Session connect phase: packet send and receive, the error record, negotiation, the
// handshake of the calling side and the answering side.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/kgd/kgd.h"
#include "net/ns/ns.h"
#include "net/ns/nsi.h"

namespace {

// Zero means no size was given and yields the largest SDU; any other value, negative included, is
// held within NS_SDUMIN..NS_SDUMAX, so -5 gives NS_SDUMIN and 100000 gives NS_SDUMAX.
uint16_t clampsdu(long v) {
  if (v == 0) return NS_SDUMAX;
  return static_cast<uint16_t>(std::clamp<long>(v, NS_SDUMIN, NS_SDUMAX));
}
// Zero or negative yields 32767 and larger values are cut to 32767, so the result always fits the
// 16-bit field: 40000 becomes 32767, 8192 stays 8192.
uint16_t clamptdu(long v) {
  if (v <= 0) return 32767;
  return static_cast<uint16_t>(std::min<long>(v, 32767));
}

// A granted or peer SDU below the smallest we build would leave no room for a DATA
// payload; such a peer is held to the smallest size instead.
uint16_t floorsdu(uint16_t v) {
  return std::max<uint16_t>(v, NS_SDUMIN);
}

// Both buffers get the SDU plus room for a trailing connection id, so a full packet with the id
// still fits. The send fill and the receive window are reset, so anything buffered or unread is
// dropped; it has to run again whenever sdu changes, as after negotiation.
void sizebufs(nscxd* x) {
  x->sbuf.assign(size_t{x->sdu} + NS_CIDLEN, 0);
  x->rbuf.assign(size_t{x->sdu} + NS_CIDLEN, 0);
  x->sendsize = x->sdu;
  x->sfill = 0;
  x->rpos = x->rend = 0;
}

// The transport's error to the session's number, by direction (send numbers at open).
int ntmap(int ntno, int dir) {
  switch (ntno) {
    case NTE_WOULDBLOCK:
      return NSE_WOULDBLOCK;
    case NTE_INPROGRESS:
      return NSE_PARTIAL;
    case NTE_INTR:
      return NSE_INTR;
    case NTE_LOST:
    case 538:
      return NSE_LOST;
    case NTE_TIMEOUT:
      return NSE_TIMEOUT;
    case NTE_EOF:
      // End of file is a result of its own only on receive; on send it falls through to the
      // generic send failure.
      if (dir == NSD_RECV) return NSE_EOF;
      break;
    default:
      break;
  }
  return dir == NSD_RECV ? NSE_RECVFAIL : NSE_SENDFAIL;
}

// The two bytes are copied in this host's native byte order; the peer's bytes of the same field
// are stored as received in peerone.
void onehost(uint8_t out[2]) {
  const uint16_t one = 1;
  std::memcpy(out, &one, 2);
}

}  // namespace

// Replaces the whole error record. A second refusal keeps the secondary reason of the first unless
// the new one is a transport error, so a reason recorded earlier is not lost to a later zero.
void nsseterr(nsconn* c, int op, int ans, int ans2) {
  nserr& e = c->err;
  if (e.ans == NSE_REFUSED && ans == NSE_REFUSED && ans2 != NSE_TRANSPORT) ans2 = e.ans2;
  e = nserr{};
  e.op = op;
  e.ans = ans;
  e.ans2 = ans2;
  // For a transport error the transport's record in the context is copied in and then cleared, so
  // a later error does not pick up its stale detail.
  if (ans2 == NSE_TRANSPORT && c->cxd) {
    nterr& t = c->cxd->nte;
    e.ntno = t.ntno;
    e.ntdet[0] = t.oserr;
    e.ntdet[1] = t.secondary;
    t = nterr{};
  }
}

// Takes the transport record directly rather than from the context, for failures where it lives in
// a local record; the record passed in is not cleared.
void nsseterrnt(nsconn* c, int op, int ans, const nterr& t) {
  c->err = nserr{};
  c->err.op = op;
  c->err.ans = ans;
  c->err.ans2 = NSE_TRANSPORT;
  c->err.ntno = t.ntno;
  c->err.ntdet[0] = t.oserr;
  c->err.ntdet[1] = t.secondary;
}

// Turns the packet-level code that nspsend, nsprecv and their callers leave in pkerr into the
// error record; transport failures carry the number mapped by direction. The context must exist.
// pkerr is cleared afterwards so the next failure starts from zero.
void nsperr(nsconn* c, int dir) {
  nscxd* x = c->cxd.get();
  const int op = dir == NSD_SEND ? NSOP_SEND : NSOP_RECV;
  switch (x->pkerr) {
    case NSPE_TRANSPORT:
      nsseterr(c, op, ntmap(x->nte.ntno, dir), NSE_TRANSPORT);
      break;
    case NSPE_CHECKSUM:
      nsseterr(c, op, NSE_CHECKSUM, 0);
      break;
    case NSPE_BAD:
      nsseterr(c, op, NSE_BADPKT, 0);
      break;
    case NSPE_UNEXPECTED:
      nsseterr(c, op, NSE_PROTOCOL, 0);
      break;
    case NSPE_6:
      nsseterr(c, op, NSE_PKT6, 0);
      break;
    case NSPE_POOL:
      nsseterr(c, op, NSE_POOLFULL, 0);
      break;
    default:
      nsseterr(c, op, dir == NSD_RECV ? NSE_RECVFAIL : NSE_SENDFAIL, 0);
      break;
  }
  x->pkerr = 0;
}

// The record is copied, not cleared, so repeated calls return the same error.
int nserror(const nsconn* c, nserr* out) {
  if (c == nullptr || out == nullptr) return NSE_BADARG;
  *out = c->err;
  return 0;
}

// Sends the packet built in sbuf up to end, appending the connection id when one is held. The
// header is written here with the full length, then the checksums negotiated in optneg: the packet
// checksum over the bytes up to end first, the header checksum over the header last. Example: end
// 100 with an id held sends 100 + NS_CIDLEN bytes.
int nspsend(nscxd* x, uint8_t type, size_t end) {
  uint8_t* p = x->sbuf.data();
  const size_t len = end + (x->hascid ? NS_CIDLEN : 0);
  // The length field is 16 bits, so a packet over 0xFFFF bytes, or one beyond the buffer, fails as
  // a bad packet before any byte goes out.
  if (len > x->sbuf.size() || len > 0xFFFF) {
    x->pkerr = NSPE_BAD;
    return -1;
  }
  nshdr h;
  h.len = static_cast<uint16_t>(len);
  h.type = type;
  h.flags = x->hascid ? 1 : 0;
  nshdrput(p, h);
  if ((x->optneg & NSO_PKTCK) != 0) kgdput16(p + NSH_PCK, nsck16(p, end));
  if ((x->optneg & NSO_HDRCK) != 0) kgdput16(p + NSH_HCK, nsck16(p, NS_HDR));
  if (x->hascid) std::memcpy(p + end, x->cid, NS_CIDLEN);
  size_t done = 0;
  // ntwrite may write fewer bytes than asked and returns the count in n; the loop resumes at that
  // offset until the whole packet is out, and a failure leaves the transport error in nte.
  while (done < len) {
    size_t n = len - done;
    if (ntwrite(x->adp, x->tr.get(), p + done, &n, &x->nte) != 0) {
      x->pkerr = NSPE_TRANSPORT;
      return -1;
    }
    done += n;
  }
  return 0;
}

// Reads one packet into rbuf from its start. nspktchk looks at the bytes so far and either reports
// the packet complete (0), sets need to how many bytes it must see next (positive), or rejects it
// (negative, with the code in pkerr). Each read asks exactly for what is missing up to need, so no
// byte of a following packet is taken. The answering side passes NSPTCN as expect; the other
// callers pass 0.
int nsprecv(nscxd* x, int expect, size_t* len) {
  uint8_t* p = x->rbuf.data();
  size_t have = 0, need = NS_HDR;
  for (;;) {
    int pkerr = 0;
    int r = nspktchk({p, have}, x->optneg, x->rbuf.size(), expect, &need, &pkerr);
    if (r < 0) {
      x->pkerr = pkerr;
      return -1;
    }
    if (r == 0) break;
    while (have < need) {
      size_t n = need - have;
      // A peer that sends a byte now and then must not stretch the bound: each read may
      // wait only for what is left of it.
      if (x->deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            x->deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // An expired bound is stored like a transport timeout, so nsperr through ntmap reports
          // NSE_TIMEOUT.
          x->nte = nterr{NTO_RD, NTE_TIMEOUT, ETIMEDOUT, 0};
          x->pkerr = NSPE_TRANSPORT;
          return -1;
        }
        // The wait is capped at 1 << 30 ms so the int cannot overflow; a transport without ctl
        // reads with no per-read bound.
        int ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        nterr te;
        if (x->adp->vec->ctl != nullptr) x->adp->vec->ctl(x->tr.get(), NTCTL_RDTIMEO, &ms, &te);
      }
      if (ntread(x->adp, x->tr.get(), p + have, &n, &x->nte) != 0) {
        x->pkerr = NSPE_TRANSPORT;
        return -1;
      }
      have += n;
    }
  }
  // need now equals the length of the whole packet.
  size_t body = need;
  // A trailing id is cut off the body length; the id of a CONNECT or ACCEPT is also stored and
  // then sent with every later packet, while other types only have it stripped.
  if ((p[NSH_FLAGS] & NSHF_CID) != 0) {
    body -= NS_CIDLEN;
    if (p[NSH_TYPE] == NSPTCN || p[NSH_TYPE] == NSPTAC) {
      std::memcpy(x->cid, p + body, NS_CIDLEN);
      x->hascid = true;
    }
  }
  *len = body;
  return 0;
}

// Checks the caller's requested options against what this side supports, before any packet goes
// out. A packet checksum brings a header checksum with it, and a transport without the 0x0200 bit
// gets half duplex added. Unsupported bits refuse the request unless NSO_DONTCARE is set; both
// 0x0002 and 0x0004 at once, or bits outside NSO_ALLOWED, are a bad argument; required transport
// characteristics missing from tchar refuse it. req is updated only on success.
int nsoptchk(uint16_t sup, uint16_t* req, uint16_t tchar, uint16_t reqtchar, int* ans2) {
  uint16_t r = *req;
  if ((r & NSO_PKTCK) != 0) r |= NSO_HDRCK;
  if ((tchar & 0x0200) == 0) r |= NSO_HALFDUP;
  if ((r & ~sup) != 0 && (r & NSO_DONTCARE) == 0) {
    *ans2 = NSE_OPTIONS;
    return NSE_REFUSED;
  }
  if ((r & 0x0006) == 0x0006 || (r & ~NSO_ALLOWED) != 0) {
    *ans2 = NSE_OPTIONS;
    return NSE_BADARG;
  }
  if ((reqtchar & tchar) != reqtchar) {
    *ans2 = NSE_TCHAR;
    return NSE_REFUSED;
  }
  *req = r;
  return 0;
}

// Sizes after negotiation: the smaller TDU caps the SDU on transports that ask for it.
static void tdurule(nscxd* x) {
  // Example: sdu 8192, tdu 2048 and tchar with 0x20 set and 0x01 clear gives sdu 2048; with 0x01
  // also set sdu stays 8192. The floor then raises anything below NS_SDUMIN.
  if (x->tdu < x->sdu && (x->tchar & 0x20) != 0 && (x->tchar & 0x01) == 0) x->sdu = x->tdu;
  x->sdu = floorsdu(x->sdu);
}

// The calling side applies the peer's ACCEPT. The version must lie between NS_OLDEST and the
// version offered. The out-of-band bits are swapped by direction: the peer's outbound becomes our
// inbound only if we support inbound, and the reverse. Every refusal returns before any field of x
// is touched; sizes are then taken as granted and tdurule applied.
int nsconneg_ac(nscxd* x, const nsacpk& k, int* ans2) {
  *ans2 = 0;
  if (k.ver < NS_OLDEST || k.ver > x->ver) {
    *ans2 = NSE_VERSION;
    return NSE_PROTOCOL;
  }
  uint16_t o = k.opts & ~(NSO_OOBIN | NSO_OOBOUT);
  if ((k.opts & NSO_OOBOUT) != 0 && (x->optsup & NSO_OOBIN) != 0) o |= NSO_OOBIN;
  if ((k.opts & NSO_OOBIN) != 0 && (x->optsup & NSO_OOBOUT) != 0) o |= NSO_OOBOUT;
  // Half duplex is not built: a grant of it cannot be honoured.
  if ((o & NSO_HALFDUP) != 0) return NSE_PROTOCOL;
  // From 310 on, a nonzero poola without a pool address is refused.
  if (k.ver >= 310 && k.pooladdr.empty() && k.poola != 0) return NSE_PROTOCOL;
  // A pool that was requested but not granted takes the id and the pool address away, so later
  // packets go out without the id.
  if ((x->optreq & NSO_POOL) != 0 && (o & NSO_POOL) == 0) {
    x->hascid = false;
    x->pooladdr.clear();
  }
  x->ver = k.ver;
  x->optneg = o;
  x->sdu = k.sdu;
  x->tdu = k.tdu;
  tdurule(x);
  std::memcpy(x->peerone, k.one, 2);
  // Fields that newer versions carry are copied only from 306 and from 310 on.
  if (k.ver >= 306) {
    x->flags0 = k.flags0;
    x->flags1 = k.flags1;
  }
  if (k.ver >= 310) {
    x->poola = k.poola;
    x->poolb = k.poolb;
    x->pooladdr = k.pooladdr;
  }
  x->turn = 0;
  return 0;
}

// The answering side applies a CONNECT. If the caller offers a higher version, this side keeps its
// own when it is at least the caller's lowest, and raises its lowest to the caller's; otherwise it
// takes the caller's version, refused below NS_OLDEST. Example: ours 315, caller 318 with lowest
// 300 keeps 315; a caller lowest of 316 refuses. Granted options are the intersection, and a
// dropped bit refuses unless NSO_DONTCARE; each size takes the smaller side, the peer's SDU first
// raised to the floor.
int nsconneg_cn(nscxd* x, const nscnpk& k, int* ans2) {
  *ans2 = 0;
  if (k.ver > x->ver) {
    if (x->ver < k.lowver) {
      *ans2 = NSE_VERSION;
      return NSE_REFUSED;
    }
    x->lowver = std::max(k.lowver, x->lowver);
  } else {
    if (k.ver < NS_OLDEST) {
      *ans2 = NSE_VERSION;
      return NSE_REFUSED;
    }
    x->ver = k.ver;
    x->lowver = std::max<uint16_t>(k.lowver, NS_OLDEST);
  }
  const uint16_t granted = k.opts & x->optsup;
  if (granted != k.opts && (k.opts & NSO_DONTCARE) == 0) {
    *ans2 = NSE_OPTIONS;
    return NSE_REFUSED;
  }
  x->optneg = granted;
  x->sdu = std::min(x->sdu, floorsdu(k.sdu));
  x->tdu = std::min(x->tdu, k.tdu);
  tdurule(x);
  std::memcpy(x->peerone, k.one, 2);
  if (k.ver >= 306) {
    x->flags0 = k.flags0;
    x->flags1 = k.flags1;
  }
  return 0;
}

// The version to speak: the caller's choice, else the descriptor's VERSION, else ours.
static long wantver(const nsinfo& info, const nsopt& opt) {
  return opt.version != 0 ? opt.version : info.version;
}
// Zero means no version was asked for and is never bad; any other value outside
// NS_LOWEST..NS_VERSION is.
static bool badver(long v) {
  return v != 0 && (v < NS_LOWEST || v > NS_VERSION);
}

// Builds the session context over an already connected transport, for both sides. Version and
// sizes come from the descriptor and options, and the supported option set from the transport
// characteristics and the mode. The context is attached to c before the checks and dropped again
// on failure, leaving c with no context but with the error. Only the calling side checks its
// requested options here; buffers are sized last, once sdu is set.
int nsopenfd(nsgbl* g, nsconn* c, ntadp* adp, ntcxp tr, const nsinfo& info, const nsopt& opt,
             bool server) {
  auto x = std::make_unique<nscxd>(g->mr);
  const long ver = wantver(info, opt);
  x->server = server;
  x->adp = adp;
  x->tr = std::move(tr);
  x->tchar = x->tr->tchar;
  x->ver = ver == 0 ? NS_VERSION : static_cast<uint16_t>(ver);
  x->lowver = NS_LOWEST;
  x->sdu = clampsdu(info.sdu);
  x->tdu = clamptdu(info.tdu);
  x->turn = static_cast<uint16_t>(info.turnaround);
  // Half duplex is not built, so it is never offered.
  uint16_t sup = NSO_BASE & ~NSO_HALFDUP;
  if ((x->tchar & 0x0200) != 0) sup |= NSO_FULLDUP;
  if ((x->tchar & 0x0400) != 0) sup |= NSO_OOBIN;
  if (!server) sup |= NSO_CALLER;
  // These mode bits act after the transport bits, so they can also remove options those added.
  if ((opt.mode & NSM_NO1000) != 0) sup &= ~uint16_t{0x1000};
  if ((opt.mode & NSM_MASK) != 0) sup &= NSO_MASKED;
  x->optsup = sup;
  c->cxd = std::move(x);
  c->g = g;
  if (badver(ver)) {
    nsseterr(c, NSOP_OPEN, NSE_BADARG, 0);
    c->cxd.reset();
    return -1;
  }
  uint16_t req = opt.reqopts;
  int ans2 = 0;
  if (!server) {
    if (int ans = nsoptchk(sup, &req, c->cxd->tchar, opt.reqtchar, &ans2); ans != 0) {
      nsseterr(c, NSOP_OPEN, ans, ans2);
      c->cxd.reset();
      return -1;
    }
  }
  c->cxd->optreq = req;
  sizebufs(c->cxd.get());
  c->cxd->state = NSS_OPENED;
  return 0;
}

// Calling side: connects a transport to addr and builds the context over it. The version is
// checked first, so a bad one fails before any connect; with no adapter given the tcp one is
// looked up. The context is left in NSS_OPENED, the state nshandshake requires.
int nsopen(nsgbl* g, nsconn* c, const ntaddr& addr, const nsinfo& info, const nsopt& opt,
           ntadp* adp) {
  if (badver(wantver(info, opt))) {
    nsseterr(c, NSOP_OPEN, NSE_BADARG, 0);
    return -1;
  }
  nterr te;
  if (int rc = adp != nullptr ? 0 : ntpafind(g->nt, "tcp", 3, &adp); rc != 0) {
    te.op = NTO_FIND;
    te.ntno = rc;
    nsseterrnt(c, NSOP_OPEN, NSE_BADADDR, te);
    return -1;
  }
  ntopt o;
  // The session drives its connects to the end; a connect left in progress is not resumed.
  o.flags = info.enable & ~NTF_NOBLOCK;
  o.retry = opt.retry;
  // ctimeout is in seconds and becomes milliseconds, so 2.5 gives 2500; zero or negative gives -1.
  o.timeout_ms = info.ctimeout > 0 ? static_cast<int>(info.ctimeout * 1000) : -1;
  ntcxp tr;
  if (adp->vec->con(g->nt, &addr, NTCON_CALL, &o, nullptr, &tr, &te) != 0) {
    // A refused connect is a server that is down or a wrong port: a number of its
    // own, not the failed write that nothing was ever sent for.
    const int ans = te.ntno == NTE_LOOKUP                          ? NSE_BADADDR
                    : te.ntno == NTE_REFUSED                       ? NSE_NOLISTENER
                    : te.ntno == NTE_TLS || te.ntno == NTE_TLSCERT ? NSE_TLS
                                                                   : ntmap(te.ntno, NSD_SEND);
    nsseterrnt(c, NSOP_OPEN, ans, te);
    return -1;
  }
  return nsopenfd(g, c, adp, std::move(tr), info, opt, false);
}

namespace {

// Builds and sends a CONNECT from the context's current values. maxcd announces the SDU. The full
// connect data is passed to nscnput; data longer than NS_CDINLINE is also sent after the CONNECT
// in DATA packets, with the state already NSS_CNSENT.
int sendconnect(nscxd* x, std::string_view cdata) {
  nscnpk k;
  k.ver = x->ver;
  k.lowver = x->lowver;
  k.opts = x->optreq;
  k.sdu = x->sdu;
  k.tdu = x->tdu;
  k.tchar = x->tchar;
  k.turn = x->turn;
  onehost(k.one);
  k.maxcd = x->sdu;
  const auto* cd = reinterpret_cast<const uint8_t*>(cdata.data());
  size_t end = 0;
  if (nscnput(x->sbuf, k, {cd, cdata.size()}, &end) != 0) {
    x->pkerr = NSPE_BAD;
    return -1;
  }
  if (nspsend(x, NSPTCN, end) != 0) return -1;
  x->state = NSS_CNSENT;
  if (cdata.size() <= NS_CDINLINE) return 0;
  // Long connect data follows in DATA packets no larger than 512 bytes.
  const size_t cap = NS_LONGCDSDU - NS_DATAHDR - (x->hascid ? NS_CIDLEN : 0);
  // off steps by cap, so the last packet carries the remainder; each packet's data flags are reset
  // to zero.
  for (size_t off = 0; off < cdata.size(); off += cap) {
    const size_t n = std::min(cap, cdata.size() - off);
    kgdput16(x->sbuf.data() + NSDA_FLAGS, 0);
    std::memcpy(x->sbuf.data() + NS_DATAHDR, cd + off, n);
    if (nspsend(x, NSPTDA, NS_DATAHDR + n) != 0) return -1;
  }
  return 0;
}

}  // namespace

// Calling side handshake: sends the CONNECT, then reads packets until an ACCEPT, REFUSE or
// REDIRECT ends it, answering each RESEND with the CONNECT again. These three return 0 with
// outcome set; any failure returns -1 with the error record. When data is non-null it receives the
// accept, refuse or redirect data, and such data over datamax fails.
int nshandshake(nsconn* c, std::string_view cdata, std::string* data, size_t datamax,
                int* outcome) {
  nscxd* x = c->cxd.get();
  if (x == nullptr || x->state != NSS_OPENED) {
    nsseterr(c, NSOP_CONNECT, NSE_BADSTATE, NSE_NOTINSTATE);
    return -1;
  }
  if (cdata.size() > 0xFFFF) {
    nsseterr(c, NSOP_CONNECT, NSE_BADARG, NSE_TOOBIG);
    return -1;
  }
  if (sendconnect(x, cdata) != 0) {
    nsperr(c, NSD_SEND);
    return -1;
  }
  int resends = 0;
  for (;;) {
    size_t n = 0;
    if (nsprecv(x, 0, &n) != 0) {
      nsperr(c, NSD_RECV);
      return -1;
    }
    // The span stops before any trailing id that nsprecv stripped.
    std::span<const uint8_t> pkt(x->rbuf.data(), n);
    std::string d;
    switch (pkt[NSH_TYPE]) {
      case NSPTAC: {
        nsacpk k;
        std::span<const uint8_t> ad;
        if (nsacget(pkt, &k, &ad) != 0) {
          nsseterr(c, NSOP_CONNECT, NSE_BADPKT, 0);
          return -1;
        }
        if (ad.size() > datamax) {
          nsseterr(c, NSOP_CONNECT, NSE_TOOBIG, 0);
          return -1;
        }
        int ans2 = 0;
        if (int ans = nsconneg_ac(x, k, &ans2); ans != 0) {
          nsseterr(c, NSOP_CONNECT, ans, ans2);
          return -1;
        }
        // ad points into rbuf, so it is copied out before sizebufs reassigns rbuf.
        if (data != nullptr) data->assign(ad.begin(), ad.end());
        sizebufs(x);
        x->state = NSS_DATA;
        *outcome = NSR_ACCEPT;
        return 0;
      }
      case NSPTRF: {
        uint8_t ur = 0, sr = 0;
        if (nsrfget(pkt, &ur, &sr, &d) != 0) {
          nsseterr(c, NSOP_CONNECT, NSE_BADPKT, 0);
          return -1;
        }
        if (d.size() > datamax) {
          nsseterr(c, NSOP_CONNECT, NSE_TOOBIG, 0);
          return -1;
        }
        if (data != nullptr) *data = std::move(d);
        x->state = NSS_REFUSED;
        // A refusal is a result, not a failure, yet the error record carries NSE_REFUSED with the
        // peer's system reason offset by NSE_INTERNAL: sr 4 records NSE_INTERNAL + 4.
        nsseterr(c, NSOP_CONNECT, NSE_REFUSED, sr != 0 ? NSE_INTERNAL + sr : 0);
        *outcome = NSR_REFUSE;
        return 0;
      }
      case NSPTRD:
        if (nsrdget(pkt, &d) != 0) {
          nsseterr(c, NSOP_CONNECT, NSE_BADPKT, 0);
          return -1;
        }
        if (d.size() > datamax) {
          nsseterr(c, NSOP_CONNECT, NSE_TOOBIG, 0);
          return -1;
        }
        if (data != nullptr) *data = std::move(d);
        // The connection stays in NSS_REFUSED, so following the redirect takes a new open.
        x->state = NSS_REFUSED;
        *outcome = NSR_REDIRECT;
        return 0;
      case NSPTRS:
        // A peer that asks again and again would keep the caller here forever;
        // it gets as many turns as a chain of redirects.
        if (++resends > NS_MAXRESENDS) {
          nsseterr(c, NSOP_CONNECT, NSE_PROTOCOL, 0);
          return -1;
        }
        // NSS_OPENED lets the repeated sendconnect run and set NSS_CNSENT again; negotiated values
        // are untouched since only an ACCEPT changes them here.
        x->state = NSS_OPENED;
        if (sendconnect(x, cdata) != 0) {
          nsperr(c, NSD_SEND);
          return -1;
        }
        continue;
      default:
        nsseterr(c, NSOP_CONNECT, NSE_PROTOCOL, 0);
        return -1;
    }
  }
}

// ---- Answering side ----

int nslisten(nsgbl* g, std::string_view host, uint16_t port, nslsn* out, nserr* err, int backlog) {
  nterr te;
  ntadp* adp = nullptr;
  // Fills the caller's error record, when one was given, from te with the transport detail, and
  // returns -1 with no listener made.
  auto fail = [&](int ans) {
    if (err != nullptr) {
      *err = nserr{};
      err->op = NSOP_OPEN;
      err->ans = ans;
      err->ans2 = NSE_TRANSPORT;
      err->ntno = te.ntno;
      err->ntdet[0] = te.oserr;
    }
    return -1;
  };
  // The global context is recognised by its check value before use.
  if (g == nullptr || g->check != NSGBL_CHECK) {
    if (err != nullptr) *err = nserr{NSOP_OPEN, NSE_BADGBL, 0, 0, {}};
    return -1;
  }
  if (int rc = ntpafind(g->nt, "tcp", 3, &adp); rc != 0) {
    te.ntno = rc;
    return fail(NSE_BADADDR);
  }
  std::string h(host), p = std::to_string(port);
  ntaddr a;
  // An empty host passes null, leaving the address choice to ntthp2addr.
  if (ntthp2addr(host.empty() ? nullptr : &h, &p, &a, &te) != 0) return fail(NSE_BADADDR);
  ntcxp cx;
  ntopt o;
  o.backlog = backlog;
  if (adp->vec->con(g->nt, &a, NTCON_LISTEN, &o, nullptr, &cx, &te) != 0)
    return fail(ntmap(te.ntno, NSD_SEND));
  // The listening port is read back from the transport rather than taken from port; lport stays 0
  // if the call does not set it.
  int lport = 0;
  adp->vec->ctl(cx.get(), NTCTL_PORT, &lport, &te);
  out->g = g;
  out->adp = adp;
  out->cx = std::move(cx);
  out->port = lport;
  return 0;
}

namespace {

int sendrefuse(nscxd* x, uint8_t ur, uint8_t sr, std::string_view data) {
  size_t end = 0;
  if (nsrfput(x->sbuf, ur, sr, data, &end) != 0) return -1;
  return nspsend(x, NSPTRF, end);
}

// Receives the connect data that follows a CONNECT in DATA packets. 0, -1 (transport or
// packet error in x->pkerr), or 1 when the data is unusable.
int longcdata(nscxd* x, size_t want, std::string* out) {
  out->clear();
  while (out->size() < want) {
    size_t n = 0;
    if (nsprecv(x, 0, &n) != 0) return -1;
    // Anything other than a DATA packet, or one too short for its header, makes the data unusable.
    if (x->rbuf[NSH_TYPE] != NSPTDA || n < NS_DATAHDR) return 1;
    out->append(reinterpret_cast<const char*>(x->rbuf.data() + NS_DATAHDR), n - NS_DATAHDR);
  }
  // Packets may overshoot: want 1000 and two packets of 600 give 1200 and return 1.
  return out->size() == want ? 0 : 1;
}

}  // namespace

// Waits on the listener for one incoming transport connection, bounded by timeout_ms, then runs
// the answering handshake over it. The error record is cleared first so nothing from an earlier
// use remains.
int nsaccept(nslsn* l, const nslsnopt& o, nsconn* c, std::string* cdata) {
  c->err = nserr{};
  nterr te;
  ntopt to;
  to.timeout_ms = o.timeout_ms;
  ntcxp tr;
  if (l->adp->vec->con(l->g->nt, nullptr, NTCON_ANSWER, &to, l->cx.get(), &tr, &te) != 0) {
    nsseterrnt(c, NSOP_ANSWER, ntmap(te.ntno, NSD_RECV), te);
    return -1;
  }
  return nsanswer(l->g, c, l->adp, std::move(tr), o, cdata);
}

// Answering side handshake: builds the context, reads a CONNECT and any long connect data,
// negotiates, lets decide choose, then sends RESEND, REFUSE, REDIRECT or ACCEPT. Returns 0 in
// NSS_DATA, 1 after a refuse or redirect and -1 on failure; both non-zero paths close the
// connection through nsdisc, which keeps the error record. Without decide, dec keeps its
// constructed value.
int nsanswer(nsgbl* g, nsconn* c, ntadp* adp, ntcxp tr, const nslsnopt& o, std::string* cdata) {
  c->err = nserr{};
  if (nsopenfd(g, c, adp, std::move(tr), o.info, o.opt, true) != 0) return -1;
  nscxd* x = c->cxd.get();
  // A caller that connects and then says nothing, or sends a byte now and then, must not
  // hold the answering side beyond the bound.
  if (o.timeout_ms >= 0)
    nssetdeadline(c, std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeout_ms));
  // Both helpers record the error and then close; nsdisc restores the record, so the caller still
  // sees this reason.
  auto drop = [&](int ans, int ans2) {
    nsseterr(c, NSOP_ANSWER, ans, ans2);
    nsdisc(c);
    return -1;
  };
  auto recvfail = [&](int dir) {
    nsperr(c, dir);
    nsdisc(c);
    return -1;
  };
  nsconreq req;
  for (;;) {
    size_t n = 0;
    if (nsprecv(x, NSPTCN, &n) != 0) return recvfail(NSD_RECV);
    std::span<const uint8_t> cd;
    if (nscnget({x->rbuf.data(), n}, &req.pk, &cd) != 0) return drop(NSE_BADPKT, 0);
    // A declared length over NS_CDINLINE with no inline data means the data follows in DATA
    // packets.
    if (req.pk.cdlen > NS_CDINLINE && cd.empty()) {
      int r = longcdata(x, req.pk.cdlen, &req.cdata);
      if (r < 0) return recvfail(NSD_RECV);
      if (r > 0) {
        sendrefuse(x, 0, 9, {});
        return drop(NSE_TOOBIG, 0);
      }
    } else {
      req.cdata.assign(cd.begin(), cd.end());
    }
    // This side's own values, kept so a RESEND can undo what nsconneg_cn changed.
    const uint16_t ownver = x->ver, ownsdu = x->sdu, owntdu = x->tdu;
    int ans2 = 0;
    if (int ans = nsconneg_cn(x, req.pk, &ans2); ans != 0) {
      // The reason goes out relative to NSE_INTERNAL, matching how the calling side adds
      // NSE_INTERNAL back.
      sendrefuse(x, 0, static_cast<uint8_t>(ans2 - NSE_INTERNAL), {});
      return drop(ans, ans2);
    }
    nsansdec dec;
    if (o.decide) o.decide(req, &dec);
    size_t end = 0;
    switch (dec.kind) {
      case NSANS_RESEND:
        // The next CONNECT is negotiated afresh.
        x->ver = ownver;
        x->lowver = NS_LOWEST;
        x->sdu = ownsdu;
        x->tdu = owntdu;
        x->optneg = 0;
        // req.resends is visible to decide on the next round.
        ++req.resends;
        if (nspsend(x, NSPTRS, NS_HDR) != 0) return recvfail(NSD_SEND);
        continue;
      case NSANS_REFUSE:
        // optneg is cleared so the REFUSE goes out without the negotiated checksums, like the
        // ACCEPT below.
        x->optneg = 0;
        if (sendrefuse(x, dec.ureason, dec.sreason, dec.data) != 0) return recvfail(NSD_SEND);
        nsseterr(c, NSOP_ANSWER, NSE_REFUSED, dec.sreason != 0 ? NSE_INTERNAL + dec.sreason : 0);
        nsdisc(c);
        // 1 means the exchange ended as decided, without a data connection.
        return 1;
      case NSANS_REDIRECT:
        x->optneg = 0;
        if (nsrdput(x->sbuf, dec.data, &end) != 0 || nspsend(x, NSPTRD, end) != 0)
          return recvfail(NSD_SEND);
        nsdisc(c);
        return 1;
      default:
        break;
    }
    nsacpk k;
    k.ver = x->ver;
    k.opts = x->optneg;
    k.sdu = x->sdu;
    k.tdu = x->tdu;
    onehost(k.one);
    const uint16_t granted = x->optneg;
    x->optneg = 0;  // the ACCEPT itself goes out before the options take effect
    const auto* ad = reinterpret_cast<const uint8_t*>(dec.data.data());
    // The accept data may exceed the SDU-sized buffer, so sbuf grows to fit header, data and id;
    // sizebufs below shrinks it again.
    if (size_t need = nsacdoff(k.ver, 0) + dec.data.size() + NS_CIDLEN; need > x->sbuf.size())
      x->sbuf.resize(need);
    if (nsacput(x->sbuf, k, {ad, dec.data.size()}, &end) != 0 || nspsend(x, NSPTAC, end) != 0)
      return recvfail(NSD_SEND);
    // The granted options apply from the next packet on, and the buffers take the negotiated SDU.
    x->optneg = granted;
    sizebufs(x);
    x->state = NSS_DATA;
    if (cdata != nullptr) *cdata = std::move(req.cdata);
    break;
  }
  // An installed connect hook runs after the handshake; on failure its number is recorded unless
  // the hook already left that same number, whose detail is then kept.
  if (g->na.connect != nullptr) {
    if (int rc = g->na.connect(c, true, o.opt.naopts, g->na.arg); rc != 0) {
      if (c->err.ans != rc) nsseterr(c, NSOP_ANSWER, rc, 0);  // else keep its detail
      nsdisc(c);
      return -1;
    }
  }
  // From here on the server's own protocol decides how long to wait, unless it asked to
  // keep the bound.
  if (!o.keep_deadline) nssetdeadline(c, std::chrono::steady_clock::time_point::max());
  return 0;
}

// Sets the bound nsprecv reads against. Clearing it with time_point::max also resets the transport
// read timeout to -1, since nsprecv leaves one set while a bound is in force. A null connection or
// one without context is ignored.
void nssetdeadline(nsconn* c, std::chrono::steady_clock::time_point t) {
  if (c == nullptr || !c->cxd) return;
  nscxd* x = c->cxd.get();
  x->deadline = t;
  if (t == std::chrono::steady_clock::time_point::max() && x->adp->vec->ctl != nullptr) {
    int none = -1;
    nterr te;
    x->adp->vec->ctl(x->tr.get(), NTCTL_RDTIMEO, &none, &te);
  }
}

// ready is zeroed first, so it reads 0 on any failure.
int nspending(const nsconn* c, int* ready) {
  *ready = 0;
  const nscxd* x = c->cxd.get();
  if (x == nullptr) return -1;
  nterr te;  // not the connection's own record: its owner may be using it
  return x->adp->vec->seltst(x->tr.get(), ready, &te) == 0 ? 0 : -1;
}
