// The naming engine: the adapter table, the search path, and the adapters.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/kgd/kgd.h"
#include "net/nn/nn.h"

namespace {

struct nnfad;

// An adapter's operations, in the order resolution uses them. resolve is
// for adapters that answer in one step; none of ours does.
struct nnfops {
  int (*query)(nnfeng* eng, nnfad* ad, std::string_view name);
  int (*answer)(nnfeng* eng, nnfad* ad, char* buf, std::size_t sz, std::size_t* len);
  int (*qualify)(nnfeng* eng, std::string_view name, char* out, std::size_t sz, std::size_t* len);
  void (*finish)(nnfeng* eng, nnfad* ad);
  int (*resolve)(nnfeng* eng, nnfad* ad, std::string_view name, char* buf, std::size_t sz,
                 std::size_t* len);
};

struct nnfgtrow {
  const char* method;  // as written in names.directory_path
  int (*boot)(nnfeng* eng, nnfad* ad);
  const char* bootname;
  const char* shortname;
};

struct nnfad {
  const nnfgtrow* row = nullptr;
  const nnfops* ops = nullptr;
  std::string pending;  // the answer of the last query
  std::string file;     // the file that answered, if any
};

// One address file of the ARDNAMES adapter and the table read from it.
struct AddrFile {
  std::string name;  // file name without extension
  std::string envvar, fixdir, homesub;
  std::string path;  // the file the table came from
  timespec mtime{};
  long long loaded_at = 0;
  bool loaded = false;
  nlpashared tab;  // shared with the process's cache of parameter files
};

int boot_ardnames(nnfeng* eng, nnfad* ad);
int boot_nis(nnfeng* eng, nnfad* ad);
int boot_anames(nnfeng* eng, nnfad* ad);
int boot_hostname(nnfeng* eng, nnfad* ad);
int boot_ldap(nnfeng* eng, nnfad* ad);

const nnfgtrow nnfgtable[] = {
    {"ARDNAMES", boot_ardnames, "nnftboot", "nnft"},
    {"NIS", boot_nis, "nnfyboot", "nnis"},
    {"ANAMES", boot_anames, "nnfoboot", "nnfo"},
    {"HOSTNAME", boot_hostname, "nnfhboot", "nnfh"},
    {"LDAP", boot_ldap, "nnflboot", "nnfl"},
};

}  // namespace

struct nnfeng {
  const nnplat* plat = nullptr;
  nlpatab* params = nullptr;
  std::vector<nnfad> adapters;  // table order
  std::vector<nnfad*> path;     // the search path
  std::string domain;
  nlepctx errs{};  // the failures of the last resolution
  AddrFile local, system;
  std::string src_method, src_file;
};

namespace {

int copy_out(std::string_view s, char* buf, std::size_t sz, std::size_t* len) {
  if (buf == nullptr || s.size() >= sz) return NNFE_BUFSMALL;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  if (len != nullptr) *len = s.size();
  return 0;
}

int nnfqual(nnfeng* eng, std::string_view name, char* out, std::size_t sz, std::size_t* len) {
  return nnciqdn(name.data(), name.size(), eng->domain.data(), eng->domain.size(), out, sz, len);
}

int answer_pending(nnfeng*, nnfad* ad, char* buf, std::size_t sz, std::size_t* len) {
  return copy_out(ad->pending, buf, sz, len);
}

void finish_query(nnfeng*, nnfad* ad) {
  ad->pending.clear();
}

// --- ARDNAMES: the local and system address files ---

// Reads the file again when it changed, at most once per reload interval. A
// file that no longer reads cleanly leaves the previous table in use.
void refresh(nnfeng* eng, AddrFile& f) {
  long long now = eng->plat->ticks();
  if (f.loaded && now - f.loaded_at < NNF_RELOAD_TICKS) return;
  const nlfndesc fd = {f.name.c_str(),
                       "conf",
                       f.envvar.empty() ? nullptr : f.envvar.c_str(),
                       f.fixdir.empty() ? nullptr : f.fixdir.c_str(),
                       f.homesub.empty() ? nullptr : f.homesub.c_str(),
                       true};
  char path[NLPA_MAXPATH];
  std::size_t pathl = 0;
  if (nlfncons(&fd, path, sizeof path, &pathl) != 0) return;
  struct stat st {};
  if (::stat(path, &st) != 0) return;
  bool same_file = f.loaded && f.path == path;
  if (same_file && st.st_mtim.tv_sec == f.mtime.tv_sec && st.st_mtim.tv_nsec == f.mtime.tv_nsec)
    return;
  nlpashared tab;
  nlepctx e{};
  int r = nlpashr(&e, path, &tab);
  f.loaded_at = now;
  if (r != 0 && f.loaded) {
    // Remember the broken version so it is not read again until it changes.
    f.mtime = st.st_mtim;
    f.path = path;
    return;
  }
  f.tab = std::move(tab);
  f.path = path;
  f.mtime = st.st_mtim;
  f.loaded = true;
}

bool lookup_file(const AddrFile& f, std::string_view name, std::string& out) {
  if (!f.loaded || f.tab == nullptr) return false;
  const char* v = nullptr;
  std::size_t vl = 0;
  if (nlpagsp(nullptr, f.tab.get(), name.data(), name.size(), 0, &v, &vl) != 0) return false;
  out.assign(v, vl);
  return true;
}

int nnftqnm(nnfeng* eng, nnfad* ad, std::string_view name) {
  refresh(eng, eng->local);
  refresh(eng, eng->system);
  for (const AddrFile* f : {&eng->local, &eng->system}) {
    if (!lookup_file(*f, name, ad->pending)) continue;
    if (ad->pending.size() >= NNF_MAXANSWER) {
      ad->pending.clear();
      return NNFE_BUFSMALL;
    }
    ad->file = f->path;
    return 0;
  }
  return NNFE_NONAME;
}

const nnfops ardnames_ops = {nnftqnm, answer_pending, nnfqual, finish_query, nullptr};

int boot_ardnames(nnfeng* eng, nnfad* ad) {
  // The user's file by its full name (none without a home): a name alone
  // would be looked for in the current directory.
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    eng->local.name = home;
    if (eng->local.name.back() != '/') eng->local.name.push_back('/');
    eng->local.name += ".ardnames";
  }
  eng->system.name = "ardnames";
  eng->system.envvar = "ANS_ADMIN";
  eng->system.fixdir = "/var/opt/arden";
  eng->system.homesub = "network/admin";
  ad->ops = &ardnames_ops;
  return 0;
}

// --- HOSTNAME: the operating system's host lookup ---

// Only host-name characters, so that a name cannot add anything to the
// descriptor built around it.
bool is_host_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

int nnfhqnm(nnfeng* eng, nnfad* ad, std::string_view name) {
  std::string host(name);
  if (!is_host_name(host) || !eng->plat->hostok(host.c_str())) return NNFE_NONAME;
  std::string service = host;
  if (host.find('.') == std::string::npos) {
    char dom[65] = {};
    std::size_t dl = eng->plat->domain(dom, sizeof dom);
    if (dl != 0) service.append(".").append(dom, dl);
  }
  ad->pending = "(DESCRIPTION=(CONNECT_DATA=(SID=*)(SERVICE_NAME=" + service +
                "))(ADDRESS=(PROTOCOL=TCP)(HOST=" + host + ")(PORT=1521)))";
  ad->file.clear();
  return 0;
}

const nnfops hostname_ops = {nnfhqnm, answer_pending, nnfqual, finish_query, nullptr};

int boot_hostname(nnfeng*, nnfad* ad) {
  ad->ops = &hostname_ops;
  return 0;
}

// --- ANAMES, NIS, LDAP: this client has no such sources; they never answer ---

int nnfoqnm(nnfeng*, nnfad*, std::string_view) {
  return NNFE_NONAME;
}
int nnfyqnm(nnfeng*, nnfad*, std::string_view) {
  return NNFE_NONAME;
}
int nnfln2x(nnfeng*, nnfad*, std::string_view) {
  return NNFE_NONAME;
}

const nnfops anames_ops = {nnfoqnm, answer_pending, nnfqual, finish_query, nullptr};
const nnfops nis_ops = {nnfyqnm, answer_pending, nnfqual, finish_query, nullptr};
const nnfops ldap_ops = {nnfln2x, answer_pending, nnfqual, finish_query, nullptr};

int boot_anames(nnfeng*, nnfad* ad) {
  ad->ops = &anames_ops;
  return 0;
}
int boot_nis(nnfeng*, nnfad* ad) {
  ad->ops = &nis_ops;
  return 0;
}
int boot_ldap(nnfeng*, nnfad* ad) {
  ad->ops = &ldap_ops;
  return 0;
}

// --- the engine ---

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The methods of names.directory_path (or native_names.directory_path),
// either a list or a single word; every adapter when neither is set.
std::vector<std::string> search_methods(nlpatab* params) {
  std::vector<std::string> out;
  for (const char* p : {"names.directory_path", "native_names.directory_path"}) {
    const char* v = nullptr;
    std::size_t vl = 0;
    std::size_t pl = std::strlen(p);
    if (nlpagsp(nullptr, params, p, pl, 0, &v, &vl) != 0) continue;
    std::size_t n = 0;
    if (nlpagvc(nullptr, params, p, pl, &n) != 0) {
      out.push_back(trimmed(std::string_view(v, vl)));
      return out;
    }
    for (std::size_t i = 1; i <= n; ++i)
      if (nlpagsp(nullptr, params, p, pl, i, &v, &vl) == 0) out.emplace_back(v, vl);
    return out;
  }
  for (const nnfgtrow& row : nnfgtable) out.emplace_back(row.method);
  return out;
}

int nnfgiinit(nnctx* ctx) {
  auto eng = std::make_unique<nnfeng>();
  eng->plat = ctx->plat != nullptr ? ctx->plat : &nnsysplat;
  eng->params = ctx->params;
  eng->adapters.resize(std::size(nnfgtable));
  for (std::size_t i = 0; i < std::size(nnfgtable); ++i) {
    eng->adapters[i].row = &nnfgtable[i];
    if (int r = nnfgtable[i].boot(eng.get(), &eng->adapters[i])) return r;
  }
  // Methods known only by name (DCE, CDS, NDS) and unknown words have no
  // adapter and are passed over.
  for (const std::string& m : search_methods(ctx->params))
    for (nnfad& ad : eng->adapters)
      if (kgdieq(m, ad.row->method)) eng->path.push_back(&ad);
  const char* d = nullptr;
  std::size_t dl = 0;
  if (nlpagsp(nullptr, ctx->params, "names.default_domain", 20, 0, &d, &dl) == 0)
    eng->domain = trimmed(std::string_view(d, dl));
  ctx->eng = eng.release();
  return 0;
}

// Asks one adapter; 0 with the answer in desc.
int ask(nnfeng* eng, nnfad* ad, std::string_view name, char* desc, std::size_t descsz,
        std::size_t* descl, std::string& qualified) {
  const nnfops* ops = ad->ops;
  if (ops->resolve != nullptr) {
    qualified = name;
    return ops->resolve(eng, ad, name, desc, descsz, descl);
  }
  char q[NNF_MAXNAME];
  std::size_t ql = 0;
  if (int r = ops->qualify(eng, name, q, sizeof q, &ql)) return r;
  qualified.assign(q, ql);
  int r = ops->query(eng, ad, qualified);
  if (r == 0) r = ops->answer(eng, ad, desc, descsz, descl);
  ops->finish(eng, ad);
  return r;
}

}  // namespace

void nnfterm(nnctx* ctx) {
  if (ctx == nullptr || ctx->eng == nullptr) return;
  std::unique_ptr<nnfeng> eng(ctx->eng);
  ctx->eng = nullptr;
}

int nnfsn2a(nnctx* ctx, const char* name, std::size_t namel, char* desc, std::size_t descsz,
            std::size_t* descl, char* canon, std::size_t canonsz, std::size_t* canonl) {
  if (ctx == nullptr || (name == nullptr && namel != 0) || desc == nullptr || descl == nullptr)
    return NNFE_NONAME;
  std::string_view n(name != nullptr ? name : "", namel);
  try {
    if (!n.empty() && n[0] == '(') {
      std::size_t dl = 0;
      if (int r = copy_out(n, desc, descsz, &dl)) return r;
      if (canon != nullptr)
        if (int r = copy_out(n, canon, canonsz, canonl)) return r;
      *descl = dl;
      return 0;
    }
    if (ctx->eng == nullptr)
      if (int r = nnfgiinit(ctx)) return r;
    nnfeng* eng = ctx->eng;
    nlepclr(&eng->errs);
    int last = NNFE_NONAME;
    for (nnfad* ad : eng->path) {
      std::string qualified;
      std::size_t dl = 0;
      int r = ask(eng, ad, n, desc, descsz, &dl, qualified);
      if (r == 0 && canon != nullptr) r = copy_out(qualified, canon, canonsz, canonl);
      if (r == 0) {
        eng->src_method = ad->row->method;
        eng->src_file = ad->file;
        *descl = dl;
        return 0;
      }
      nlepepe(&eng->errs, r);
      last = r;
    }
    return last;
  } catch (const std::bad_alloc&) {
    return NNFE_NOMEM;
  }
}

int nnfgsrc(const nnctx* ctx, const char** method, const char** file) {
  static const char kNone[] = "";
  const nnfeng* eng = ctx != nullptr ? ctx->eng : nullptr;
  if (method != nullptr) *method = eng != nullptr ? eng->src_method.c_str() : kNone;
  if (file != nullptr) *file = eng != nullptr ? eng->src_file.c_str() : kNone;
  return 0;
}

int nnciqdn(const char* name, std::size_t namel, const char* domain, std::size_t domainl, char* out,
            std::size_t outsz, std::size_t* outl) {
  std::string_view n(name != nullptr ? name : "", name != nullptr ? namel : 0);
  std::string_view d(domain != nullptr ? domain : "", domain != nullptr ? domainl : 0);
  auto escaped = [&](std::size_t i) { return i > 0 && n[i - 1] == '\\'; };
  if (n.empty()) return copy_out(d, out, outsz, outl);
  if (n.back() == '.' && !escaped(n.size() - 1))
    return copy_out(n.substr(0, n.size() - 1), out, outsz, outl);
  for (std::size_t i = 1; i < n.size(); ++i)
    if (n[i] == '.' && !escaped(i)) return copy_out(n, out, outsz, outl);
  if (d.empty()) return copy_out(n, out, outsz, outl);
  std::string q;
  try {
    q.reserve(n.size() + 1 + d.size());
    q.append(n).append(".").append(d);
  } catch (const std::bad_alloc&) {
    return NNFE_NOMEM;
  }
  return copy_out(q, out, outsz, outl);
}
