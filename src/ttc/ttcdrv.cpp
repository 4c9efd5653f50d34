// Round trip and driver.
//
// A request is staged whole in the context's send buffer and handed to the
// I/O vector with end of message; reply bytes accumulate in the receive
// buffer and each reply message is parsed from its first byte. A message that
// is not complete yet leaves the read position at its start, so the driver
// can wait for more bytes (or return 3123 in non-blocking mode) and parse it
// again later: nothing is committed from half a message.
#include <cstdio>
#include <cstring>

#include "ttc/ttc.h"

hstctx upihst;
oer8* upioep = &upihst.ret;

namespace {

enum : int {
  ST_START = 0,
  ST_NEGO = 1,
  ST_FUN = 2,
  ST_PIP = 27,
  ST_SEND = 28,
  ST_PROREPLY = 10,
  ST_DTYREPLY = 11,
  ST_REPLY = 30,
};

constexpr std::uint8_t TTCMYCAPS = TTCCAPEOCS | TTCCAPREP | TTCCAPROWS;
// A reply message larger than this is not something this client asked for.
constexpr std::size_t TTCMAXMSG = std::size_t{64} << 20;

// A send that would block keeps the request for the resumed call; any other
// outcome is final for these bytes.
int flush(hstctx& h) {
  if (h.wbuf.empty()) return 0;
  if (!h.iov.nioqsn) return TTCENOTOPEN;
  const int e = h.iov.nioqsn(h.iov.hdl, h.wbuf.data(), h.wbuf.size(), true);
  if (e != TTCEWBLK) h.wbuf.clear();
  return e;
}

// Receives more bytes behind the unread ones.
int fill(hstctx& h) {
  if (h.rpos > 0) {
    std::memmove(h.rbuf.data(), h.rbuf.data() + h.rpos, h.rend - h.rpos);
    h.rend -= h.rpos;
    h.rpos = 0;
  }
  if (h.rend >= TTCMAXMSG) return TTCEPROTO;
  if (h.rbuf.size() < h.rend + 4096) h.rbuf.resize(std::max(h.rend + 4096, h.rbuf.size() * 2));
  if (!h.iov.nioqrc) return TTCENOTOPEN;
  std::size_t got = 0;
  const int e = h.iov.nioqrc(h.iov.hdl, h.rbuf.data() + h.rend, h.rbuf.size() - h.rend, &got,
                             (h.flags & HSTDRVNB) != 0);
  if (e) return e;
  if (got == 0) return TTCEEOF;
  h.rend += got;
  return 0;
}

void keepmsg(hstctx& h, std::span<const std::uint8_t> text) {
  char* buf = h.msgbuf();
  const std::size_t sz = h.msgbufsz();
  if (!buf || sz == 0) return;
  const std::size_t n = std::min(text.size(), sz - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  h.msglen = n;
}

// Protocol negotiation: the client's offer out, or the server's reply in.
int ttcpro(hstctx& h, int dir, ttcrd* r) {
  if (dir == TTCSEND) {
    ttcwr w(h.wbuf);
    ttcproput(w, ttcproreq{{TTCVERS.begin(), TTCVERS.end()}, std::string(TTCPLATFORM)});
    return 0;
  }
  ttcprorep p;
  if (int e = ttcprorget(*r, p); e) return e;
  h.ver = ttcprover(TTCVERS, p.versions);
  h.sameplat = p.platform == TTCPLATFORM;
  h.srvcsid = p.csid;
  h.srvncsid = p.ncsid;
  h.fd = p.fd;
  h.caps = h.ver >= TTCVCAPS ? static_cast<std::uint8_t>(p.caps & TTCMYCAPS) : 0;
  h.flags |= HSTDTYPEND;
  return 0;
}

// Data type negotiation: the client's representations out, or the server's
// in, from which the method index array is built.
int ttcdty(hstctx& h, int dir, ttcrd* r) {
  if (dir == TTCSEND) {
    ttcwr w(h.wbuf);
    ttcdtyreq q;
    q.csid = h.csid;
    q.ncsid = h.ncsid;
    q.caps = TTCMYCAPS;
    q.reps = ttcownreps();
    ttcdtyput(w, q, h.ver);
    return 0;
  }
  std::vector<ttcrep> reps;
  if (int e = ttcdtyrget(*r, reps); e) return e;
  ttcmix(h, reps);
  h.flags = (h.flags | HSTNEGDONE) & ~HSTDTYPEND;
  return 0;
}

// Parses one reply message. Returns TTCEWBLK when it is not complete, -1 when
// the call goes on, otherwise the call's result.
int reply(ttcctx& c, ttcrd& r, bool& clean) {
  hstctx& h = *c.hst;
  clean = false;
  const std::size_t start = r.pos();
  std::uint8_t t = 0;
  if (int e = r.u8(t); e) return e;
  switch (t) {
    case ttcmsg::error: {
      oer o;
      std::span<const std::uint8_t> msg;
      r.seek(start);
      if (int e = ttcerrmsgget(r, h.caps, h.eocs, o, msg); e) return e;
      h.ret = o.v7;
      if (o.msglen) keepmsg(h, msg);
      h.peererr = o.v7.rc != 0;
      clean = true;
      return o.v7.rc;
    }
    case ttcmsg::status:
      if (h.ver < TTCVSTAT) return TTCEPROTO;
      r.seek(start);
      if (int e = ttcstatget(r, h.caps, h.eocs); e) return e;
      h.ret.rc = 0;
      clean = true;
      return 0;
    case ttcmsg::aua:
      return r.skip(8) ? TTCEWBLK : -1;
    case ttcmsg::rowhdr: {
      rxh x;
      if (int e = ttcrecv(h, r, pierxh, &x, 28); e) return e;
      c.bitvec.assign(x.bitvec.begin(), x.bitvec.end());
      c.havehdr = true;
      return -1;
    }
    case ttcmsg::row: {
      if (!c.kpu || !c.kpu->defs) return TTCEPROTO;
      const std::span<const std::uint8_t> bv =
          c.havehdr ? std::span<const std::uint8_t>(c.bitvec) : std::span<const std::uint8_t>();
      if (int e = ttcacr(r, *c.kpu->defs, bv, h.ver); e) return e;
      c.havehdr = false;
      ++c.kpu->nextrow;
      if (c.kpu->rowsleft) --c.kpu->rowsleft;
      if (c.kpu->onrow) c.kpu->onrow(c.kpu->rowarg);
      return -1;
    }
    case ttcmsg::output: {
      if (int e = ttcoutput(h, c.fn, c.cs, TTCRECV, &r); e) return e;
      if (c.kpu && c.kpu->onout) {
        if (int e = c.kpu->onout(c.kpu->rowarg); e) return e;
      }
      return -1;
    }
    case ttcmsg::piece:
      return TTCENOPIECE;
    case ttcmsg::warning: {
      std::uint16_t no = 0;
      std::span<const std::uint8_t> text;
      r.seek(start);
      if (int e = ttcwarnget(r, no, text); e) return e;
      h.warnno = no;
      h.warning.assign(text.begin(), text.end());
      return -1;
    }
    case ttcmsg::fatal:
      clean = true;
      return TTCEFATAL;
    default:
      return TTCEPROTO;
  }
}

// Runs the states until the call ends (result returned) or must wait
// (TTCEWBLK in non-blocking mode, state kept). Returns -1 to yield to the
// drive loop between the send and the reply phase.
int run(ttcctx& c) {
  hstctx& h = *c.hst;
  for (;;) {
    switch (c.state) {
      case ST_START:
        h.wbuf.clear();
        c.seq = ++h.seq;
        c.havehdr = false;
        c.bitvec.clear();
        if (c.kpu) c.kpu->nextrow = 0;
        c.state = ST_NEGO;
        break;
      case ST_NEGO: {
        ttcwr w(h.wbuf);
        if (!(h.flags & HSTNEGDONE)) {
          if (!(h.flags & HSTDTYPEND)) {
            ttcpro(h, TTCSEND, nullptr);
            c.next = ST_PROREPLY;
          } else {
            ttcdty(h, TTCSEND, nullptr);
            c.next = ST_DTYREPLY;
          }
          c.state = ST_SEND;
          break;
        }
        w.u8(ttcmsg::call);
        c.state = ST_FUN;
        break;
      }
      case ST_FUN: {
        const std::uint8_t fun[2] = {c.fn, c.seq};
        if (int e = ttcsend(h, piefun, fun, 2); e) return e;
        c.state = ST_PIP;
        break;
      }
      case ST_PIP: {
        if (int e = ttcpip(h, c.fn, c.cs, TTCSEND); e) {
          h.wbuf.clear();  // none of a refused call reaches the network
          return e;
        }
        if (opiattr(c.fn) & OPIACB) {
          // These calls always carry the access block; without a callback it
          // says "no defines, no binds".
          ttcwr w(h.wbuf);
          const std::span<const oac> defs = c.kpu && c.kpu->defs
                                                ? std::span<const oac>(c.kpu->defs->oacs)
                                                : std::span<const oac>();
          ttckpuDoOAC(w, defs, c.kpu ? c.kpu->binds : std::span<const oac>());
        }
        c.state = ST_SEND;
        c.next = ST_REPLY;
        break;
      }
      case ST_SEND:
        if (int e = flush(h); e) return e;
        c.state = c.next;
        if (c.state == ST_REPLY) return -1;  // the request is out: yield
        break;
      case ST_PROREPLY:
      case ST_DTYREPLY:
      case ST_REPLY: {
        ttcrd r({h.rbuf.data() + h.rpos, h.rend - h.rpos});
        int res = 0;
        bool clean = false;
        if (c.state == ST_PROREPLY) {
          if ((res = ttcpro(h, TTCRECV, &r)) == 0) c.state = ST_NEGO;
        } else if (c.state == ST_DTYREPLY) {
          if ((res = ttcdty(h, TTCRECV, &r)) == 0) c.state = ST_NEGO;
        } else {
          res = reply(c, r, clean);
        }
        if (res == TTCEWBLK) {
          if (int e = fill(h); e) return e;
          break;
        }
        h.rpos += r.pos();
        if (res == -1 || (res == 0 && c.state == ST_NEGO)) break;
        // After a malformed or refused message the rest of the reply cannot
        // be told apart from the next one: drop what has arrived.
        if (res != 0 && !clean) h.rpos = h.rend;
        c.state = ST_START;
        return res;
      }
      default:
        c.state = ST_START;
        return TTCEFRAMEST;
    }
  }
}

}  // namespace

char* hstctx::msgbuf() {
  return msgp ? msgp : ext ? ext->msgbuf.data() : nullptr;
}

std::size_t hstctx::msgbufsz() const {
  return msgp ? msgsz : ext ? ext->msgbuf.size() : 0;
}

hstext* ttcextalloc(hstctx& h) {
  if (!h.ext) {
    std::pmr::polymorphic_allocator<hstext> a(h.mr);
    h.ext = a.new_object<hstext>();
    h.ext->cctx.bitvec = std::pmr::vector<std::uint8_t>(h.mr);
  }
  h.flags |= HSTEXT;
  return h.ext;
}

void ttcextfree(hstctx& h) {
  if (h.ext) {
    std::pmr::polymorphic_allocator<hstext> a(h.mr);
    a.delete_object(h.ext);
    h.ext = nullptr;
  }
  h.flags &= ~HSTEXT;
}

hstctx::~hstctx() {
  ttcextfree(*this);
}

int ttcdrv(void* arg, int mode) {
  auto& c = *static_cast<ttcctx*>(arg);
  hstctx& h = *c.hst;
  if (h.flags & HSTDRVACT) {
    if (h.ext) h.ext->ierr = "ttcdrv-recursivecall";
    h.ret.rc = TTCEINTERNAL;
    return 0;
  }
  h.flags |= HSTDRVACT;
  if ((h.flags & HSTNBLK) || (mode & TTCDRVNB)) h.flags |= HSTDRVNB;
  const int res = run(c);
  h.flags &= ~(HSTDRVACT | HSTDRVNB);
  if (res == -1) {
    // The request is out; a call sent ahead stops here and leaves the reply
    // for its receiving half.
    if (!(c.flags & TTCFSEND)) return 1;
    c.flags &= ~TTCFSEND;
    h.ret.rc = 0;
    return 0;
  }
  h.ret.rc = static_cast<std::uint16_t>(res);
  return 0;
}

void kpucer(hstctx& h) {
  char* buf = h.msgbuf();
  if (!buf || h.msgbufsz() == 0) return;
  const auto& v = h.ext ? h.ext->ckce : std::array<std::uint32_t, 4>{};
  const int n = std::snprintf(buf, h.msgbufsz(),
                              "ARD-01043: User side memory corruption [%x], [%x], [%x], [%x]\n",
                              v[0], v[1], v[2], v[3]);
  h.msglen = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), h.msgbufsz() - 1);
}

int upirtrc(hstctx* hp, std::uint8_t fn, std::span<ttcfld> cs, ttcctx* cctx, ttckpu* kpu,
            std::uint32_t flags) {
  if (!hp) upioep = &upihst.ret;
  hstctx& h = hp ? *hp : upihst;
  h.peererr = false;
  auto done = [&](int rc) {
    h.ret.rc = static_cast<std::uint16_t>(rc);
    if (rc == TTCECORRUPT) kpucer(h);
    return rc;
  };
  const std::uint16_t attr = opiattr(fn);
  const bool connecting = !(h.flags & HSTCON);
  if (connecting) {
    if (!(attr & OPIANYCON)) {
      h.msglen = 0;
      return done(TTCENOTCON);
    }
    ttcextalloc(h);
    h.flags |= HSTSETUP;
    if (!cctx) cctx = &h.ext->cctx;
  }
  if (!(h.flags & HSTEXT) || !h.ext) return done(TTCENOEXT);
  if (!cctx) cctx = &h.ext->cctx;
  if (h.flags & HSTDRVACT) {
    // A nested call on a context whose driver is running would clobber the
    // running call's state.
    h.ext->ierr = "ttcdrv-recursivecall";
    return done(TTCEINTERNAL);
  }
  hstext& x = *h.ext;
  const bool recv = (flags & TTCFRECV) != 0;
  // A reply still on its way belongs to the call that sent it: nothing else
  // may be sent or read on the channel before it is read.
  if (x.pend && (!recv || x.pend != cctx)) return done(TTCEPENDING);
  if (!x.pend && recv) {
    h.ext->ierr = "ttcdrv-noreplypending";
    return done(TTCEINTERNAL);
  }
  if (x.resetpend && !connecting) {
    // Whatever of the abandoned call is still on its way is dropped up to the
    // peer's reset; only then is the channel this call's.
    x.resetpend = false;
    const int e = h.iov.nioqrs ? h.iov.nioqrs(h.iov.hdl) : TTCENOTOPEN;
    h.rpos = h.rend = 0;
    if (e) {
      if (e == TTCEEOF && h.iov.nioqds) h.iov.nioqds(h.iov.hdl);
      return done(e);
    }
  }
  if (recv) {
    x.pend = nullptr;
    h.ret.rc = 0;
    h.ret.oserr = 0;
    h.ret.sb[1] = 0;
    h.ret.warn = 0;
    h.msglen = 0;
  } else if (x.actfn) {
    if (x.actfn != fn) return done(TTCEPENDING);  // the pending call stays as it is
    h.ret.rc = 0;
    h.ret.oserr = 0;
    h.msglen = 0;
  } else {
    h.ret.rc = 0;
    h.ret.oserr = 0;
    h.ret.sb[1] = 0;
    h.ret.warn = 0;
    h.msglen = 0;
    ttcctx& c = *cctx;
    c.hst = &h;
    c.state = 0;
    c.fn = fn;
    c.cs = cs;
    c.kpu = kpu;
    c.flags = flags & TTCFSEND;
    if ((attr & OPILOGON) && cs.size() > ttcf::lon2::sesssz) cs[ttcf::lon2::sesssz].val = TTCSESSSZ;
  }

  const bool nbswitch = (h.flags & HSTNBLK) && !(attr & OPINBLK);
  if (nbswitch) h.flags &= ~HSTNBLK;
  int rc = h.iov.nioqwa ? h.iov.nioqwa(h.iov.hdl, ttcdrv, cctx) : TTCENOTOPEN;
  if (rc == 0) rc = h.ret.rc;
  if (nbswitch) h.flags |= HSTNBLK;

  const bool resumable = rc == TTCEWBLK || rc == TTCEPIECE1 || rc == TTCEPIECE2;
  x.actfn = resumable ? fn : 0;
  if ((flags & TTCFSEND) && rc == 0 && !connecting) x.pend = cctx;
  if (!connecting) {
    if (rc == TTCEBREAK) {
      const int e = h.iov.nioqrs ? h.iov.nioqrs(h.iov.hdl) : TTCENOTOPEN;
      rc = e ? e : TTCECANCEL;
      h.rpos = h.rend = 0;  // what was in flight belongs to the cancelled call
    } else if (rc == TTCEINTR) {
      // The wait was given up with the reply still to come. The peer is asked to
      // drop the call now; the reset that ends the exchange waits for the next
      // call, since a wait made here would be given up the same way.
      const int e = h.iov.nioqbr ? h.iov.nioqbr(h.iov.hdl) : TTCENOTOPEN;
      x.resetpend = e == 0;
      rc = e ? e : TTCECANCEL;
      h.rpos = h.rend = 0;
    } else if (rc == TTCEEOF && h.iov.nioqds) {
      h.iov.nioqds(h.iov.hdl);
    }
  } else if (rc == 0) {
    h.flags = (h.flags | HSTCON) & ~HSTSETUP;
  } else if (!resumable) {
    // Back to not connected: a later connection negotiates afresh.
    ttcextfree(h);
    h.flags &= ~(HSTCON | HSTSETUP | HSTNEGDONE | HSTDTYPEND);
    h.rpos = h.rend = 0;
  }
  return done(rc);
}

int upirtr(hstctx* h, std::uint8_t fn, std::span<ttcfld> cs) {
  return upirtrc(h, fn, cs, nullptr, nullptr, 0);
}
