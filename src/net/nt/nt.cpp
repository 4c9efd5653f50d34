// Protocol table, adapter lookup, settings seam and the interrupt descriptor.
#include "net/nt/nt.h"

#include <strings.h>

#include <atomic>

#include "net/nl/nl.h"
#include "net/nt/ntti.h"

namespace {
// Process-wide interrupt descriptor, -1 when none; atomic so one thread can set it while others
// read it before their waits.
std::atomic<int> g_intrfd{-1};
std::atomic<void (*)()> g_waithook{nullptr};
}  // namespace

// The raw adapter and the protocols known by name only are left out: any other PROTOCOL
// is an adapter outside the table.
const ntprtab ntcontab[] = {
    {"tcp", nttini, "nttini", "ntt"},     {"tcps", ntzini, "ntzini", "ntcps"},
    {"beq", ntpini, "ntpini", "ntp"},     {"ipc", ntusini, "ntusini", "ntus"},
    {nullptr, nullptr, nullptr, nullptr},
};

void ntsetintr(int fd) {
  // Every negative descriptor is stored as -1, so ntgetintr() reports exactly one "none" value.
  g_intrfd.store(fd < 0 ? -1 : fd);
}
int ntgetintr() {
  return g_intrfd.load();
}

void ntsetwaithook(void (*hook)()) {
  g_waithook.store(hook);
}
void ntbeforewait() {
  // The hook is loaded once, so the pointer tested is the one called even if another thread
  // changes it in between.
  if (void (*hook)() = g_waithook.load()) hook();
}

int ntprmbool(const ntprm& p, std::string_view name, bool dflt) {
  bool v = dflt;
  // An absent getter or a non-zero return keeps the caller's default; the result is 1 or 0 rather
  // than a bool.
  if (p.getbool != nullptr && p.getbool(p.ctx, name, &v) == 0) return v ? 1 : 0;
  return dflt ? 1 : 0;
}

std::string ntprmstr(const ntprm& p, std::string_view name, std::string_view dflt) {
  std::string v;
  if (p.getstr != nullptr && p.getstr(p.ctx, name, &v) == 0) return v;
  return std::string(dflt);
}

// The lambdas capture nothing, so they convert to the plain function pointers of the seam, and ctx
// carries the table instead. The name goes with its length because a string_view need not end in
// NUL.
void ntprmtab(ntprm* p, nlpatab* tab) {
  p->ctx = tab;
  p->getbool = [](void* ctx, std::string_view name, bool* out) {
    return nlpagbp(nullptr, static_cast<nlpatab*>(ctx), name.data(), name.size(), out);
  };
  p->getstr = [](void* ctx, std::string_view name, std::string* out) {
    const char* v = nullptr;
    std::size_t vl = 0;
    int rc = nlpagsp(nullptr, static_cast<nlpatab*>(ctx), name.data(), name.size(), 0, &v, &vl);
    // The out string is written only on success, so a failed lookup leaves the caller's value
    // alone.
    if (rc == 0) out->assign(v, vl);
    return rc;
  };
}

ntgbl::~ntgbl() {
  // Each loaded adapter's own del hook runs when the function-local context is destroyed at
  // program exit.
  for (auto& a : adapters)
    if (a->del != nullptr) a->del(a.get());
}

ntgbl* ntgblini() {
  static ntgbl g;
  return &g;
}

int ntpafind(ntgbl* g, const char* name, std::size_t len, ntadp** out) {
  if (g == nullptr || name == nullptr || len == 0) return NTE_BADADDR;
  std::lock_guard<std::mutex> hold(g->lock);
  for (auto& a : g->adapters) {
    // The match is case-insensitive and exact in length: "TCP" finds a loaded "tcp", "tc" does
    // not.
    if (a->proto.size() == len && strncasecmp(a->proto.c_str(), name, len) == 0) {
      *out = a.get();
      return 0;
    }
  }
  for (const ntprtab* t = ntcontab; t->proto != nullptr; ++t) {
    if (std::char_traits<char>::length(t->proto) != len || strncasecmp(t->proto, name, len) != 0)
      continue;
    auto a = std::make_unique<ntadp>();
    a->proto.assign(name, len);
    // On a failing ini the record is freed with the unique_ptr and nothing is added to the list.
    if (int rc = t->ini(a.get()); rc != 0) return rc;
    *out = a.get();
    // The pointer given out stays valid after the move because only the owning unique_ptr moves,
    // not the record.
    g->adapters.push_back(std::move(a));
    return 0;
  }
  return NTE_NOPROTO;
}

unsigned ntenable(std::string_view w) {
  struct {
    const char* word;
    unsigned bit;
  } static const words[] = {{"noblock", NTF_NOBLOCK},
                            {"async", NTF_ASYNC},
                            {"callback", NTF_CALLBACK},
                            {"broken", NTF_BROKEN}};
  // "Broken" gives NTF_BROKEN; NTF_NODELAY has no word here and comes from settings instead.
  for (const auto& e : words)
    if (w.size() == std::char_traits<char>::length(e.word) &&
        strncasecmp(w.data(), e.word, w.size()) == 0)
      return e.bit;
  return 0;
}

int ntac2drv(ntgbl* g, std::string_view text, ntadp** out, nterr* err) {
  auto fail = [&](int no) {
    if (err != nullptr) *err = nterr{NTO_FIND, no, 0, 0};
    return no;
  };
  nlnvnode* t = nullptr;
  if (nlnvcrb(text.data(), text.size(), &t, nullptr) != 0) return fail(NTE_BADADDR);
  static const char* const paths[] = {"ADDRESS/PROTOCOL", "ADDRESS/PRO", nullptr};
  nlnvnode* n = nullptr;
  const char* v = nullptr;
  std::size_t vl = 0;
  int rc = nlnvfbt(t, paths, &n, nullptr);
  if (rc == 0) rc = nlnvgta(n, &v, &vl);
  std::string proto;
  if (rc == 0) proto.assign(v, vl);
  // The value is copied into proto before the tree is released.
  nlnvdeb(t);
  // Only an out-of-memory parse maps to NTE_NOMEM; a missing, unreadable or empty protocol is
  // NTE_BADADDR.
  if (rc != 0 || proto.empty()) return fail(rc == NLNVE_NOMEM ? NTE_NOMEM : NTE_BADADDR);
  rc = ntpafind(g, proto.data(), proto.size(), out);
  return rc == 0 ? 0 : fail(rc);
}

int ntread(const ntadp* a, ntcx* cx, std::uint8_t* buf, std::size_t* len, nterr* err) {
  return a->vec->rd(cx, buf, len, err);
}

int ntwrite(const ntadp* a, ntcx* cx, const std::uint8_t* buf, std::size_t* len, nterr* err) {
  return a->vec->wr(cx, buf, len, err);
}
