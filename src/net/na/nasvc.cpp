// The service table, the round loops of both sides, and the seam to the session layer.
//
// Payloads (no service algorithm is built, so none is ever made active):
// - every service's record holds a version stamp (type 5, 0x09001000) and a status
//   (type 6) that carries the sender's level for the service (0 required .. 3 accepted);
// - the supervisor's record adds an array (type 1) of 2-byte service numbers that take part.
// The caller speaks first; the answering side answers every record it got with its own, and
// each side's service is complete once it has the other side's record. A level of REQUIRED
// on either side cannot be met and ends the negotiation.
#include <cstring>

#include "core/kgd/kgd.h"
#include "net/na/na.h"
#include "net/nl/nl.h"

namespace {

int levelidx(uint16_t svc) {
  return svc <= 4 ? svc : 0;
}

int compose(nactx* x, int idx) {
  const nasvcdef& d = x->list[idx];
  nacom* c = x->com.get();
  if (int rc = nacomsu(c, d.no, NAT_VERSION, NA_VERSION); rc != 0) return rc;
  if (int rc = nacomsu(c, d.no, NAT_STATUS, static_cast<uint32_t>(x->levels[levelidx(d.no)]));
      rc != 0)
    return rc;
  if (d.no == NAS_SUPER) {
    std::vector<uint32_t> nos;
    for (size_t i = 0; i < x->nlist; ++i) nos.push_back(x->list[i].no);
    return nacomsa(c, d.no, NAT_UB2, nos);
  }
  return 0;
}

// Checks a peer record: version stamp, status, and for the supervisor its service list.
int readpeer(nactx* x, const nasvc& r) {
  bool stamp = false, status = false, list = r.svc != NAS_SUPER;
  for (const auto& s : r.subs) {
    if (s.type == NAT_VERSION) stamp = true;
    if (s.type == NAT_STATUS) {
      status = true;
      x->peerlevels[levelidx(r.svc)] = kgdget16(s.data.data());  // the parser checked 2 bytes
    }
    if (s.type == NAT_RAW && r.svc == NAS_SUPER) {
      uint16_t t = 0;
      std::vector<uint32_t> nos;
      if (nagetarray(s, &t, &nos) != 0 || t != NAT_UB2) return NAE_BADPAYLOAD;
      list = true;
    }
  }
  return stamp && status && list ? 0 : NAE_BADPAYLOAD;
}

bool required(const nactx* x, uint16_t svc) {
  const int i = levelidx(svc);
  return svc != NAS_SUPER && (x->levels[i] == NAL_REQUIRED || x->peerlevels[i] == NAL_REQUIRED);
}

int receive(nactx* x, int idx, const nasvc* rec, bool* complete) {
  const nasvcdef& d = x->list[idx];
  if (rec == nullptr) return x->server ? 0 : NAE_NOANSWER;
  if (int rc = readpeer(x, *rec); rc != 0) return rc;
  if (x->server) {
    if (int rc = compose(x, idx); rc != 0) return rc;
    // Nothing can meet a requirement: say so in the answer, then fail.
    if (required(x, d.no)) {
      nacomse(x->com.get(), d.no, NAE_INTERNAL);
      x->failing = true;
    }
  } else if (required(x, d.no)) {
    return NAE_REQUIRED;
  }
  *complete = true;
  return 0;
}

// Nothing is agreed, so nothing transforms the connection's data.
int install(nactx*, int) {
  return 0;
}

const nasvcdef* find(const nactx* x, uint16_t no, int* idx) {
  for (size_t i = 0; i < x->nlist; ++i)
    if (x->list[i].no == no) {
      *idx = static_cast<int>(i);
      return &x->list[i];
    }
  return nullptr;
}

const nasvc* recordof(const napkt& p, uint16_t no) {
  for (const auto& r : p.svcs)
    if (r.svc == no) return &r;
  return nullptr;
}

int receive_packet(nactx* x) {
  int rc = nacomrc(x->com.get(), &x->rx);
  if (rc != 0) return rc;
  uint32_t first = 0;
  if (nacomer(x->rx, &first) > 0) {
    if (first == NAE_INTERNAL) return x->server ? NAE_SVCSERVER : NAE_SVCCLIENT;
    return static_cast<int>(first);
  }
  return 0;
}

bool wouldblock(int rc) {
  return rc == NAE_RCVBLOCK || rc == NAE_RCVPART || rc == NAE_SENDPART || rc == NAE_SENDBLOCK;
}

int sendpending(nactx* x) {
  x->sending = true;
  int rc = nacomsn(x->com.get());
  if (rc == NAE_SENDPART || rc == NAE_SENDBLOCK)
    return x->nonblock == NA_NONBLOCK ? NAE_AGAINSEND : rc;
  x->sending = false;
  return rc;
}

}  // namespace

const nasvcdef natab[4] = {
    {NAS_SUPER, "supervisor", 10, compose, receive, install},
    {NAS_AUTH, "authentication", 14, compose, receive, install},
    {NAS_ENCR, "encryption", 10, compose, receive, install},
    {NAS_CKSUM, "crypto-checksumming", 19, compose, receive, install},
};

int na_init_connection(nactx* x, unsigned options, const ntprm& prm, std::string_view security) {
  x->list = (options & NAO_NOSUPER) != 0 ? natab + 1 : natab;
  x->nlist = (options & NAO_NOSUPER) != 0 ? 3 : 4;
  if ((options & NAO_NONE) != 0) return (options & NAO_REQUIRE) != 0 ? NAE_REQUIRED : 0;
  const char* side = x->server ? "_SERVER" : "_CLIENT";
  auto lvl = [&](const char* base) {
    return nalevel(ntprmstr(prm, std::string(base) + side, "ACCEPTED"));
  };
  x->levels[NAS_ENCR] = lvl("ARDNET.ENCRYPTION");
  x->levels[NAS_CKSUM] = lvl("ARDNET.CRYPTO_CHECKSUM");
  if (ntprmbool(prm, "ardnet.authentication_required", false) != 0)
    x->levels[NAS_AUTH] = NAL_REQUIRED;
  if (!security.empty()) {
    nlnvnode* t = nullptr;
    if (nlnvcrb(security.data(), security.size(), &t, nullptr) == 0) {
      const char* v = nullptr;
      size_t vl = 0;
      static const char kPath[] = "SECURITY/AUTHENTICATION_REQUIRED";
      if (nlnvgap(t, kPath, sizeof kPath - 1, &v, &vl, nullptr) == 0 &&
          nalevel({v, vl}) == NAL_REQUIRED)
        x->levels[NAS_AUTH] = NAL_REQUIRED;
      nlnvdeb(t);
    }
  }
  // The caller fails at once; the answering side tells the caller in its answer first.
  if (!x->server)
    for (uint16_t s : {NAS_AUTH, NAS_ENCR, NAS_CKSUM})
      if (x->levels[s] == NAL_REQUIRED) return NAE_REQUIRED;
  return 0;
}

int na_client(nactx* x) {
  const bool nb = x->nonblock == NA_NONBLOCK;
  for (;;) {
    if (x->sending) {
      if (int rc = sendpending(x); rc != 0) return rc;
      ++x->round;
      if (x->done == x->nlist) return 0;
    }
    if (x->round % 2 == 1) {
      int rc = receive_packet(x);
      if (wouldblock(rc)) return nb ? NAE_AGAINRECV : rc;
      if (rc != 0) return rc;
      ++x->round;
    }
    for (size_t i = 0; i < x->nlist; ++i) {
      bool complete = false;
      int rc = x->round == 0 ? x->list[i].compose(x, static_cast<int>(i))
                             : x->list[i].receive(x, static_cast<int>(i),
                                                  recordof(x->rx, x->list[i].no), &complete);
      if (rc != 0) return rc;
      if (complete) ++x->done;
    }
    if (x->round > 0) {
      for (const auto& r : x->rx.svcs) {
        int idx = 0;
        if (find(x, r.svc, &idx) == nullptr) return NAE_BADSVC;
      }
    }
    nacompd(&x->rx);
    if (!x->com->out.empty()) {
      if (int rc = nacomap(x->com.get()); rc != 0) return rc;
      if (int rc = sendpending(x); rc != 0) return rc;
    }
    ++x->round;
    if (x->done == x->nlist) return 0;
  }
}

int na_server(nactx* x) {
  const bool nb = x->nonblock == NA_NONBLOCK;
  for (;;) {
    if (x->sending) {
      if (int rc = sendpending(x); rc != 0) return rc;
      ++x->round;
      if (x->failing) return NAE_INTERNAL;
      if (x->done == x->nlist) return 0;
    }
    if (x->round % 2 == 0) {
      int rc = receive_packet(x);
      if (wouldblock(rc)) return nb ? NAE_AGAINRECV : rc;
      if (rc != 0) return rc;
      if (x->round == 0 && recordof(x->rx, NAS_SUPER) == nullptr) {
        x->list = natab + 1;  // the caller left the supervisor out
        x->nlist = 3;
      }
      ++x->round;
    }
    for (const auto& r : x->rx.svcs) {
      int idx = 0;
      if (find(x, r.svc, &idx) == nullptr) return NAE_BADSVC;
    }
    for (size_t i = 0; i < x->nlist; ++i) {
      bool complete = false;
      const nasvc* rec = recordof(x->rx, x->list[i].no);
      if (int rc = x->list[i].receive(x, static_cast<int>(i), rec, &complete); rc != 0) return rc;
      // A service the caller did not name takes no part and has nothing to say.
      if (complete || rec == nullptr) ++x->done;
    }
    nacompd(&x->rx);
    if (!x->com->out.empty()) {
      if (int rc = nacomap(x->com.get()); rc != 0) return rc;
      if (int rc = sendpending(x); rc != 0) return rc;
    }
    ++x->round;
    if (x->failing) return NAE_INTERNAL;
    if (x->done == x->nlist) return 0;
  }
}

int na_coco(nactx* x) {
  for (size_t i = 0; i < x->nlist; ++i)
    if (int rc = x->list[i].install(x, static_cast<int>(i)); rc != 0) return rc;
  return 0;
}

void nadisc(nactx* x) {
  x->com.reset();
  nacompd(&x->rx);
}

int naconnect(nactx* x, unsigned options, const ntprm& prm, std::string_view security) {
  int rc = 0;
  if (!x->inited) {
    x->inited = true;
    rc = na_init_connection(x, options, prm, security);
    if (rc == 0 && (options & NAO_NONE) != 0) {
      nadisc(x);
      return 0;
    }
  }
  if (rc == 0) rc = x->server ? na_server(x) : na_client(x);
  if (rc == 0) rc = na_coco(x);
  if (x->nonblock == NA_NONBLOCK && (rc == NAE_AGAINSEND || rc == NAE_AGAINRECV || rc == 2536))
    return rc;
  if (rc >= 2501 && rc <= 3500) rc = NAE_INTERNAL;
  if (rc != 0) nadisc(x);
  return rc;
}

// ---- Session seam ----

namespace {

int nssend(void* arg, const uint8_t* buf, size_t* len) {
  auto* c = static_cast<nsconn*>(arg);
  int op = NSDO_DATA, flags = NSDF_FLUSHNOW;
  if (nsdo(c, NSD_SEND, const_cast<uint8_t*>(buf), len, &op, &flags) != 0) return c->err.ans;
  return 0;
}

int nsrecv(void* arg, uint8_t* buf, size_t* len) {
  auto* c = static_cast<nsconn*>(arg);
  for (;;) {
    size_t n = *len;
    int op = NSDO_DATA;
    if (nsdo(c, NSD_RECV, buf, &n, &op, nullptr) != 0) return c->err.ans;
    if (op == NSDO_DATA) {
      *len = n;
      return 0;
    }
    if (op != NSDO_CONTROL) return NSE_PROTOCOL;  // a marker or an end here is out of turn
  }
}

int nsnaconnect(nsconn* c, bool server, unsigned options, void*) {
  auto x = std::make_unique<nactx>();
  x->server = server;
  if (int rc = nacomin(c, nssend, nsrecv, c, &x->com); rc != 0) return rc;
  nactx* raw = x.get();
  c->cxd->na = std::move(x);
  return naconnect(raw, options, c->g->nt->prm, c->cxd->security);
}

void nsnadisc(nsconn* c, void*) {
  if (c->cxd && c->cxd->na) nadisc(static_cast<nactx*>(c->cxd->na.get()));
}

}  // namespace

void nainstall(nsgbl* g) {
  g->na.connect = nsnaconnect;
  g->na.disc = nsnadisc;
  g->na.arg = nullptr;
}
