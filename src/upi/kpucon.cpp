// Default two-task driver: turns a connect string into a session-layer
// connection and installs the session layer's two-task entries (nioq*) as
// the context's I/O vector; breaks and resets are theirs (docs/session.md).
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory_resource>

#include "core/kgd/kgd.h"
#include "net/na/na.h"
#include "net/nl/nl.h"
#include "net/nn/nn.h"
#include "net/ns/ns.h"
#include "net/nt/nt.h"
#include "upi/upi.h"

kpudrv kpudft = {kpuadef, kpuddef};

namespace {

// The network state behind one host context's I/O vector.
struct upinet {
  explicit upinet(std::pmr::memory_resource* mr) { g.mr = mr; }
  ~upinet() { nnfterm(&nn); }
  nsgbl g;
  nsconn c;
  nlepctx ectx{};
  nlpashared tab;  // the process's copy of the parameter file, kept while connected
  nnctx nn{};
};

// Host names, port numbers and service names go into descriptor text: only
// characters that cannot open, close or extend an NV pair are let through.
bool plainword(std::string_view s, bool digitsonly) {
  if (s.empty() || s.size() > 255) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (digitsonly ? !std::isdigit(c) : !(std::isalnum(c) || c == '.' || c == '-' || c == '_'))
      return false;
  }
  return true;
}

// A folder's path goes into a descriptor as one atom: characters that would open,
// close or end an NV pair, quotes and blanks are not carried.
bool plainpath(std::string_view s) {
  if (s.empty() || s.front() != '/' || s.size() > 1024) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7F || std::strchr("()=\"'\\#", ch) != nullptr) return false;
  }
  return true;
}

std::string setting(nlpatab* tab, const char* name) {
  const char* v = nullptr;
  std::size_t vl = 0;
  if (tab == nullptr || nlpagsp(nullptr, tab, name, std::strlen(name), 0, &v, &vl) != 0 || !v)
    return "";
  return std::string(v, vl);
}

// A connect without "@": the database that "default.database" names (any connect
// identifier), else a bequeathed server on the local folder of "default.data"
// ($HOME/.redori/data when unset) when that folder holds a database. 12154, with the
// reason in the trace log, when neither is there.
int defaultdb(nlpatab* tab, std::string& target) {
  if (target = setting(tab, "default.database"); !target.empty()) return 0;
  std::string dir = setting(tab, "default.data");
  const bool set = !dir.empty();
  if (!set) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      nlnote(
          "no default database: default.database and default.data are not set, and HOME is "
          "not set either");
      return KGEN_UNRESOLVED;
    }
    dir = std::string(home) + "/.redori/data";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  if (!plainpath(dir)) {
    nlnote("no default database: the folder " + dir +
           " is not an absolute path a descriptor can carry (no blanks, quotes, (, ), =, # or \\)");
    return KGEN_UNRESOLVED;
  }
  if (::stat((dir + "/redori.db").c_str(), &st) != 0) {
    nlnote("no default database: default.database is not set and " + dir + " (" +
           (set ? "default.data" : "the default of default.data") + ") holds no database");
    return KGEN_UNRESOLVED;
  }
  target = "(DESCRIPTION=(ADDRESS=(PROTOCOL=BEQ)(DATA=" + dir + ")))";
  return 0;
}

}  // namespace

void upisetintr(int fd) {
  nssetintr(fd);
}

void upisetwaithook(void (*hook)()) {
  nssetwaithook(hook);
}

void upinoteset(void (*sink)(std::string_view note)) {
  nlnoteset(sink);
}

int osncon(std::string_view cs, std::string& out) {
  while (!cs.empty() && std::isspace(static_cast<unsigned char>(cs.front()))) cs.remove_prefix(1);
  while (!cs.empty() && std::isspace(static_cast<unsigned char>(cs.back()))) cs.remove_suffix(1);
  if (cs.size() >= 4 && kgdieq(cs.substr(0, 4), "ans:")) cs.remove_prefix(4);
  if (cs.empty()) return KGEN_UNRESOLVED;
  if (cs.front() == '(' || cs.find(':') == std::string_view::npos) {
    out.assign(cs);
    return 0;
  }
  // Driver-prefix path. A prefix of the driver description names the
  // two-task driver; what follows it is a name or descriptor.
  for (std::string_view pfx : osntab.prefixes) {
    if (cs.size() >= pfx.size() && kgdieq(cs.substr(0, pfx.size()), pfx)) {
      cs.remove_prefix(pfx.size());
      if (cs.empty()) return KGEN_UNRESOLVED;
      out.assign(cs);
      return 0;
    }
  }
  // Otherwise a plain TCP address: host:port or [ipv6]:port, optionally /service.
  std::size_t colon = cs.find(':');
  std::string_view host = cs.substr(0, colon);
  if (cs.front() == '[') {
    const std::size_t close = cs.find(']');
    if (close == std::string_view::npos || close + 1 >= cs.size() || cs[close + 1] != ':')
      return KGEN_UNRESOLVED;
    host = cs.substr(1, close - 1);
    colon = close + 1;
    if (host.empty() || host.size() > 255 ||
        host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return KGEN_UNRESOLVED;
  } else if (!plainword(host, false)) {
    return KGEN_UNRESOLVED;
  }
  std::string_view port = cs.substr(colon + 1);
  std::string_view svc;
  if (const std::size_t slash = port.find('/'); slash != std::string_view::npos) {
    svc = port.substr(slash + 1);
    port = port.substr(0, slash);
    if (!plainword(svc, false)) return KGEN_UNRESOLVED;
  }
  unsigned long pn = 0;
  if (!plainword(port, true) ||
      std::from_chars(port.data(), port.data() + port.size(), pn).ec != std::errc() || pn == 0 ||
      pn > 65535)
    return KGEN_UNRESOLVED;
  out = "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=";
  out.append(host);
  out += ")(PORT=";
  out.append(port);
  out += "))";
  if (!svc.empty()) {
    out += "(CONNECT_DATA=(SERVICE_NAME=";
    out.append(svc);
    out += "))";
  }
  out += ')';
  return 0;
}

int kpuadef(hstctx& h, std::string_view cs, upiset& set, void** own) {
  std::pmr::polymorphic_allocator<upinet> a(h.mr);
  upinet* u = a.new_object<upinet>(h.mr);
  auto fail = [&](int e) {
    a.delete_object(u);
    return e;
  };
  // Settings: the parameter file is optional; without it every default holds.
  // Read once per process and again only when it changes.
  nlpatab* const tab = nlpaloadshr(&u->ectx, &u->tab) == 0 ? u->tab.get() : nullptr;
  if (tab != nullptr) {
    ntprmtab(&u->g.nt->prm, tab);
    auto lookup = [u, tab](std::string_view name) -> std::optional<std::string> {
      const char* v = nullptr;
      std::size_t vl = 0;
      if (nlpagsp(&u->ectx, tab, name.data(), name.size(), 0, &v, &vl) != 0 || !v)
        return std::nullopt;
      return std::string(v, vl);
    };
    ztvkeysload(lookup, set.keys);
    bool weak = false;
    if (nlpagbp(&u->ectx, tab, "auth.allow_weak_logon", 21, &weak) == 0) set.weaklogon = weak;
    long rows = 0;
    const int got = nlpagip(&u->ectx, tab, "upi.prefetch_rows", 17, &rows);
    if (got == 0 && rows >= 1)
      set.prefetch =
          static_cast<std::uint32_t>(std::min<long>(rows, static_cast<long>(UPIPREFETCHMAX)));
    if (got != NLPAE_NOTFOUND) {
      const char* text = nullptr;
      std::size_t textl = 0;
      nlpagsp(&u->ectx, tab, "upi.prefetch_rows", 17, 0, &text, &textl);
      const std::string shown = text != nullptr ? std::string(text, textl) : "";
      const std::string most = std::to_string(UPIPREFETCHMAX);
      if (got != 0 || rows < 1)
        nlnote("upi.prefetch_rows " + shown + " is not a whole number from 1 to " + most +
               ": ignored, " + std::to_string(set.prefetch) + " rows are used");
      else if (rows > static_cast<long>(UPIPREFETCHMAX))
        nlnote("upi.prefetch_rows " + shown + " is above " + most + ": " + most + " rows are used");
    }
  }
  u->nn.params = u->tab.get();
  std::string dflt, target;
  while (!cs.empty() && std::isspace(static_cast<unsigned char>(cs.front()))) cs.remove_prefix(1);
  if (cs.empty()) {
    if (int e = defaultdb(u->tab.get(), dflt); e) return fail(e);
    cs = dflt;
  }
  if (int e = osncon(cs, target); e) return fail(e);
  std::array<char, NNF_MAXANSWER> desc{};
  std::size_t dl = 0;
  if (int e = niqname(&u->nn, target.data(), target.size(), desc.data(), desc.size(), &dl); e)
    return fail(e);
  nainstall(&u->g);
  std::string data;
  if (nscall(&u->g, &u->c, std::string_view(desc.data(), dl), &data, 4096, nsopt{}) != 0)
    return fail(u->c.err.ans ? u->c.err.ans : NSE_NOLISTENER);
  h.iov = niotniov{&u->c, nioqsn, nioqrc, nioqwa, nioqbr, nioqts, nioqrs, nioqds, nioqfl};
  *own = u;
  return 0;
}

void kpuddef(hstctx& h, void* own) {
  if (!own) return;
  upinet* u = static_cast<upinet*>(own);
  nioqds(&u->c);
  std::pmr::polymorphic_allocator<upinet> a(h.mr);
  a.delete_object(u);
  h.iov = niotniov{};
}
