// Client connect: connection options from the descriptor, the address walker, and the
// address loop with failover, load balancing, source routes and redirects.

#include <cstdlib>
#include <cstring>
#include <random>

#include "core/kgd/kgd.h"
#include "net/nl/nl.h"
#include "net/ns/ns.h"
#include "net/ns/nsi.h"

namespace {

// A descriptor that redirects back and forth would otherwise never end.
constexpr int kMaxRedirects = 32;

// Owns one parsed tree and frees it once. Copying is deleted so that two owners can never free the
// same tree. parse frees any earlier tree first, which lets nscall parse REDIRECT data into the
// same Tree.
struct Tree {  // owns a parsed NV tree
  nlnvnode* t = nullptr;
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() {
    if (t != nullptr) nlnvdeb(t);
  }
  // Returns the parser's result, 0 on success. On failure t stays null or holds what the parser
  // left, and the destructor frees it either way.
  int parse(std::string_view s) {
    if (t != nullptr) nlnvdeb(t);
    t = nullptr;
    return nlnvcrb(s.data(), s.size(), &t, nullptr);
  }
};

// True only when the node's name can be read and kgdieq matches it against want.
bool nameis(const nlnvnode* n, const char* want) {
  const char* nm = nullptr;
  size_t l = 0;
  return nlnvgtn(n, &nm, &l) == 0 && kgdieq({nm, l}, want);
}

// True when v matches any of the words by kgdieq; an empty list gives false.
bool wordin(std::string_view v, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (kgdieq(v, w)) return true;
  return false;
}

}  // namespace

// Rebuilds a node's text form recursively. An atom gives "(NAME=value)", and a list gives "(NAME="
// followed by each child's text and ")". Children are numbered from 1, and a child that cannot be
// fetched is skipped. Example: an ADDRESS with one atom PORT=1521 gives "(ADDRESS=(PORT=1521))".
std::string nsnvtext(const nlnvnode* n) {
  const char* nm = nullptr;
  size_t nl = 0;
  nlnvgtn(n, &nm, &nl);
  std::string out = "(";
  out.append(nm, nl);
  out += '=';
  if (nlnvisa(n) == 0) {
    const char* v = nullptr;
    size_t vl = 0;
    nlnvgta(n, &v, &vl);
    out.append(v, vl);
  } else {
    size_t cnt = 0;
    nlnvnnv(n, &cnt);
    for (size_t i = 1; i <= cnt; ++i) {
      nlnvnode* ch = nullptr;
      if (nlnvgin(const_cast<nlnvnode*>(n), i, &ch) == 0) out += nsnvtext(ch);
    }
  }
  out += ')';
  return out;
}

namespace {

// Reads one option: long path, then short path; values of 150 characters or more are ignored.
bool option(nlnvnode* t, std::initializer_list<const char*> paths, std::string* out) {
  // The first path that resolves decides the result. If its value is 150 characters or more, the
  // function returns false without trying the later paths, although *out has already been
  // overwritten. A list node is returned as its text form.
  if (t == nullptr) return false;
  for (const char* p : paths) {
    nlnvnode* n = nullptr;
    if (nlnvfbp(t, p, std::strlen(p), &n, nullptr) != 0) continue;
    if (nlnvisa(n) != 0) {
      *out = nsnvtext(n);
    } else {
      const char* v = nullptr;
      size_t vl = 0;
      nlnvgta(n, &v, &vl);
      out->assign(v, vl);
    }
    return out->size() < 150;
  }
  return false;
}

// *out is left unchanged when no path gives a usable value. Base 0 means "0x10" reads as 16 and
// "010" as 8, and text that is not a number gives 0.
void numopt(nlnvnode* t, std::initializer_list<const char*> paths, long* out) {
  std::string v;
  if (option(t, paths, &v)) *out = std::strtol(v.c_str(), nullptr, 0);
}

// Either node may be null, since option then returns false. The address-level PARTIAL and
// QUEUESIZE are read after the descriptor's, so they override it. ENABLE bits from both levels are
// ORed together.
void c2info(nlnvnode* desc, nlnvnode* addr, nsinfo* o) {
  numopt(desc, {"DESCRIPTION/TDU", "DES/TDU"}, &o->tdu);
  numopt(desc, {"DESCRIPTION/SDU", "DES/SDU"}, &o->sdu);
  numopt(desc, {"DESCRIPTION/NEED", "DES/NEE"}, &o->need);
  numopt(desc, {"DESCRIPTION/VERSION", "DES/VER"}, &o->version);
  numopt(desc, {"DESCRIPTION/TURNAROUND", "DES/TUR"}, &o->turnaround);
  numopt(desc, {"DESCRIPTION/PERSISTANT", "DES/PER"}, &o->persistent);
  numopt(desc, {"DESCRIPTION/PARTIAL", "DESCRIPTION/ADDRESS/PARTIAL", "DES/PAR", "DES/ADD/PAR"},
         &o->partial);
  numopt(addr, {"ADDRESS/PARTIAL", "ADD/PAR"}, &o->partial);
  numopt(desc, {"DESCRIPTION/CONNECT_TIMEOUT", "DES/CON"}, &o->ctimeout);
  numopt(desc, {"DESCRIPTION/ADDRESS/QUEUESIZE", "DES/ADD/QUE"}, &o->queuesize);
  numopt(addr, {"ADDRESS/QUEUESIZE", "ADD/QUE"}, &o->queuesize);
  numopt(desc, {"DESCRIPTION/EXPIRE_TIME", "DES/EXP"}, &o->expire);
  numopt(desc, {"DESCRIPTION/ASYNC_TIMER", "DES/ASY"}, &o->asytimer);
  std::string v;
  if (option(desc, {"DESCRIPTION/ENABLE", "DES/ENA"}, &v)) o->enable |= ntenable(v);
  if (option(addr, {"ADDRESS/ENABLE", "ADD/ENA"}, &v)) o->enable |= ntenable(v);
  if (option(desc, {"DESCRIPTION/SECURITY", "DES/SEC"}, &v)) o->security = v;
}

// ---- Address walker ----

enum Kind { kDescList, kDesc, kAddrList, kAddr, kOther };

Kind kindof(const nlnvnode* n) {
  if (nameis(n, "DESCRIPTION_LIST")) return kDescList;
  if (nameis(n, "DESCRIPTION")) return kDesc;
  if (nameis(n, "ADDRESS_LIST")) return kAddrList;
  if (nameis(n, "ADDRESS")) return kAddr;
  return kOther;
}

// Mirrors only the list and address structure of the tree. Atom children of a list become flags,
// and other children are not kept.
struct Node {
  Kind kind = kOther;
  nlnvnode* nv = nullptr;
  bool failover = false, balance = false, sroute = false;
  bool done = false;  // an address tried, or a list with nothing left
  std::vector<Node> kids;
};

// An ADDRESS or an atom gets no kids. Every list starts with failover on, and load balancing is on
// by default only for a DESCRIPTION_LIST when lbdefault is set. A child list of any other name,
// such as CONNECT_DATA, is skipped.
void build(Node* w, nlnvnode* n, bool lbdefault) {
  w->kind = kindof(n);
  w->nv = n;
  if (w->kind == kAddr || nlnvisa(n) == 0) return;
  w->failover = w->kind != kAddr;
  w->balance = w->kind == kDescList && lbdefault;
  size_t cnt = 0;
  nlnvnnv(n, &cnt);
  for (size_t i = 1; i <= cnt; ++i) {
    nlnvnode* ch = nullptr;
    if (nlnvgin(n, i, &ch) != 0) continue;
    Kind k = kindof(ch);
    if (k == kOther) {
      if (nlnvisa(ch) != 0) continue;
      const char* v = nullptr;
      size_t vl = 0;
      nlnvgta(ch, &v, &vl);
      std::string_view val(v, vl);
      if (nameis(ch, "FAILOVER") && wordin(val, {"off", "no", "false"})) w->failover = false;
      if (nameis(ch, "LOAD_BALANCE")) {
        if (wordin(val, {"on", "yes", "true"})) w->balance = true;
        if (wordin(val, {"off", "no", "false"})) w->balance = false;
      }
      if (nameis(ch, "SOURCE_ROUTE") && wordin(val, {"on", "yes", "true"})) w->sroute = true;
      continue;
    }
    Node kid;
    build(&kid, ch, lbdefault);
    w->kids.push_back(std::move(kid));
  }
}

// One generator for the whole process, seeded once from random_device on first use.
uint32_t defaultrng(void*) {
  static std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

struct Walk {
  nsrng rng;
  void* rngctx;
  std::vector<const Node*> path;  // lists from the top to the last address given

  // Next untried address below w, or null; `path` gets the lists on the way.
  const Node* next(Node* w) {
    // Depth-first search. A kid whose subtree yields nothing is marked done, and the loop picks
    // again among the rest. On success, the lists on the way stay on path; only an exhausted list
    // pops itself. A power-of-two count uses a mask, so n=4, r=13 picks 13&3=1, while n=3, r=13
    // picks 13%3=1.
    if (w->done) return nullptr;
    if (w->kind == kAddr) {
      w->done = true;
      return w;
    }
    path.push_back(w);
    for (;;) {
      std::vector<Node*> open;
      for (auto& k : w->kids)
        if (!k.done) open.push_back(&k);
      if (open.empty()) break;
      Node* pick = open.front();
      if (w->balance && !w->sroute && open.size() > 1) {
        const uint32_t r = rng(rngctx);
        const size_t n = open.size();
        pick = open[(n & (n - 1)) == 0 ? (r & (n - 1)) : (r % n)];
      }
      if (const Node* a = next(pick)) {
        // A source route goes to its first hop only; the rest is the route, not a choice.
        if (w->sroute) w->done = true;
        return a;
      }
    }
    w->done = true;
    path.pop_back();
    return nullptr;
  }

  // The address and the DESCRIPTION holding it; false when nothing is left.
  bool get(Node* top, const Node** addr, nlnvnode** desc) {
    path.clear();
    const Node* a = next(top);
    if (a == nullptr) return false;
    *addr = a;
    *desc = nullptr;
    for (const Node* p : path)
      if (p->kind == kDesc) *desc = p->nv;
    return true;
  }

  // One list on the path with FAILOVER off is enough to stop the walk after a failure at this
  // address.
  bool failover() const {
    for (const Node* p : path)
      if (!p->failover) return false;
    return true;
  }
};

}  // namespace

// A descriptor that is itself an ADDRESS is read by the address paths only; any other tree is read
// as the descriptor. *out is untouched when parsing fails.
int nsc2info(std::string_view descriptor, nsinfo* out) {
  Tree t;
  if (t.parse(descriptor) != 0) return NSE_BADADDR;
  nsinfo o;
  nlnvnode* addr = kindof(t.t) == kAddr ? t.t : nullptr;
  c2info(addr == nullptr ? t.t : nullptr, addr, &o);
  *out = std::move(o);
  return 0;
}

int nscall(nsgbl* g, nsconn* c, std::string_view descriptor, std::string* data, size_t datamax,
           const nsopt& opt) {
  if (c == nullptr) return -1;
  c->err = nserr{};
  c->redirects = 0;
  // The check word rejects a global block that was never set up by nsgbl.
  if (g == nullptr || g->check != NSGBL_CHECK) {
    nsseterr(c, NSOP_CONNECT, NSE_BADGBL, 0);
    return -1;
  }
  Tree t;
  Node top;
  Walk walk{g->rng != nullptr ? g->rng : defaultrng, g->rngctx, {}};
  if (t.parse(descriptor) != 0) {
    nsseterr(c, NSOP_CONNECT, NSE_BADADDR, 0);
    return -1;
  }
  build(&top, t.t, true);
  // When the walk runs out after a failure, the record of the last failure is kept rather than
  // replaced by 12533.
  bool failed = false;  // the error record holds the last failure
  for (;;) {
    const Node* addr = nullptr;
    nlnvnode* desc = nullptr;
    if (!walk.get(&top, &addr, &desc)) {
      if (!failed) nsseterr(c, NSOP_CONNECT, NSE_BADADDR, 0);
      return -1;
    }
    const bool failover = walk.failover();
    nsinfo info;
    c2info(desc, addr->nv, &info);
    const std::string atext = nsnvtext(addr->nv);
    ntadp* adp = nullptr;
    nterr te;
    ntaddr ta;
    // The driver and the transport address both come from the address's text form.
    if (ntac2drv(g->nt, atext, &adp, &te) != 0 || adp->vec->bnd2addr(g->nt, atext, &ta, &te) != 0) {
      nsseterrnt(c, NSOP_CONNECT, NSE_BADADDR, te);
      failed = true;
      if (failover) continue;
      return -1;
    }
    if (nsopen(g, c, ta, info, opt, adp) != 0) {
      failed = true;
      if (failover) continue;
      return -1;
    }
    c->cxd->security = info.security;
    // CONNECT_TIMEOUT bounds the whole connect: a listener that takes the transport
    // connection but never answers must not hold the caller.
    int rdto = info.ctimeout > 0 ? static_cast<int>(info.ctimeout * 1000) : -1;
    // CONNECT_TIMEOUT is given in seconds: 5 becomes a 5000 ms read bound on the transport, and 0
    // or absent becomes -1, meaning no bound.
    c->cxd->adp->vec->ctl(c->cxd->tr.get(), NTCTL_RDTIMEO, &rdto, &te);
    // The connect data is the text of the DESCRIPTION holding the address, or the whole descriptor
    // when there is none.
    const std::string cdata = nsnvtext(desc != nullptr ? desc : t.t);
    int out = 0;
    std::string got;
    // A handshake error is not failed over: the transport is closed abortively and the error
    // record stands.
    if (nshandshake(c, cdata, &got, datamax, &out) != 0) {
      nsclose(c);
      return -1;
    }
    if (data != nullptr) *data = got;
    if (out == NSR_ACCEPT) {
      // When the services report an ANS number other than the record's, the record is reset to it.
      // Otherwise the detail the services left is kept.
      if (g->na.connect != nullptr) {
        if (int rc = g->na.connect(c, false, opt.naopts, g->na.arg); rc != 0) {
          if (c->err.ans != rc) nsseterr(c, NSOP_CONNECT, rc, 0);  // else keep its detail
          nsclose(c);
          return -1;
        }
      }
      // The bound is lifted once connected, so receives in the data phase are not held to
      // CONNECT_TIMEOUT.
      rdto = -1;
      c->cxd->adp->vec->ctl(c->cxd->tr.get(), NTCTL_RDTIMEO, &rdto, &te);
      return 0;
    }
    // For both refuse and redirect, the connection is closed in order before the next address is
    // tried.
    nsdisc(c);
    failed = true;
    if (out == NSR_REFUSE) {
      if (failover) continue;
      return -1;
    }
    // REDIRECT: the addresses of the new descriptor are the ones tried from now on.
    if (++c->redirects > kMaxRedirects) {
      nsseterr(c, NSOP_CONNECT, NSE_PROTOCOL, 0);
      return -1;
    }
    // Parsing the new descriptor into the same Tree frees the old one. top still points into it
    // until it is rebuilt on the next lines.
    if (t.parse(got) != 0) {
      nsseterr(c, NSOP_CONNECT, NSE_BADADDR, 0);
      return -1;
    }
    top = Node{};
    build(&top, t.t, true);
    // The new walk starts clean. If the new descriptor yields no address at all, the result is
    // 12533.
    failed = false;
  }
}
