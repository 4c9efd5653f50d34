// Logon: connect, the two-phase logon (phase A asks for the session key,
// phase B sends the password encrypted under it) with its fallbacks to the
// single-phase logon, the version query and the ALTER SESSION with the
// client's language settings.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>

#include "core/kgd/kgd.h"
#include "nls/lx/lx.h"
#include "upi/upii.h"

namespace {

// Phases a would-block leaves the logon in.
enum : int {
  PH_NONE = 0,
  PH_A = 1,
  PH_B = 2,
  PH_SINGLE = 3,
  PH_NLSOPEN = 5,
  PH_NLSEXEC = 6,
  PH_VERSION = 7,
};

constexpr int MAXTRIES = 3;

struct attrs {
  std::string term, osuser, machine, pid, prog;
};

// Session attributes from the platform, each cut to the size the logon
// gives it. They are the process's identity, read once per process (the user
// database and /proc are files); only the process id is asked again, as a
// child made by fork has its own.
attrs readattrs() {
  static const attrs once = [] {
    attrs a;
    char b[256];
    if (ttyname_r(STDIN_FILENO, b, sizeof b) == 0) a.term.assign(b, ::strnlen(b, 255));
    if (a.term.empty()) a.term = "unknown";
    if (const passwd* pw = getpwuid(geteuid())) a.osuser.assign(pw->pw_name);
    a.osuser = a.osuser.substr(0, 63);
    if (gethostname(b, sizeof b) == 0) {
      b[sizeof b - 1] = '\0';
      a.machine.assign(b, ::strnlen(b, 127));
    }
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, a.prog);
    a.prog = a.prog.substr(0, 63);
    return a;
  }();
  attrs a = once;
  a.pid = std::to_string(getpid()).substr(0, 15);
  return a;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Reads "SESSION_ID" and "SERIAL_NUM" from the returned session data.
std::string sessof(std::span<const std::uint8_t> d) {
  ttcrd r(d);
  std::string id, serial;
  while (r.left() >= 2) {
    std::uint16_t nl = 0, vl = 0;
    std::span<const std::uint8_t> n, v;
    if (r.u16(nl) || r.bytes(nl, n) || r.u16(vl) || r.bytes(vl, v)) break;
    const std::string_view name(reinterpret_cast<const char*>(n.data()), n.size());
    std::string val(reinterpret_cast<const char*>(v.data()), v.size());
    if (name == "SESSION_ID") id = std::move(val);
    if (name == "SERIAL_NUM") serial = std::move(val);
  }
  return id + "/" + serial;
}

// One logon call (either phase or the single-phase logon), repeated while
// the server answers 60.
struct logoncall {
  std::array<std::uint8_t, TTCSESSSZ> sess{};
  std::array<char, TTCKEYSZ> key{};
  std::uint16_t keylen = 0;
  std::uint32_t sesslen = 0;

  int run(upiconn& c, std::uint8_t fn, std::string_view user, const char* pw, std::size_t pwl,
          std::uint32_t mode, const attrs& a) {
    int rc = 0;
    for (int t = 0; t < MAXTRIES; ++t) {
      namespace f = ttcf::lon2;
      std::array<ttcfld, f::count> cs{};
      cs[f::user] = ttcfld::src(user.data());
      cs[f::userl] = ttcfld::num(static_cast<std::int64_t>(user.size()));
      if (pw) {
        cs[f::pw] = ttcfld::src(pw);
        cs[f::pwl] = ttcfld::num(static_cast<std::int64_t>(pwl));
      }
      cs[f::mode] = ttcfld::num(mode);
      // A text and its length lie in two fields side by side.
      auto text = [&](int i, const std::string& s) {
        if (s.empty()) return;
        cs[i] = ttcfld::src(s.data());
        cs[i + 1] = ttcfld::num(static_cast<std::int64_t>(s.size()));
      };
      text(f::term, a.term);
      text(f::machine, a.machine);
      text(f::osuser, a.osuser);
      text(f::pid, a.pid);
      text(f::prog, a.prog);
      cs[f::sess] = ttcfld::dst(sess.data());
      cs[f::sessl] = ttcfld::num(static_cast<std::int64_t>(sess.size()));
      if (fn == opi::logon_a) {
        key.fill(0);
        cs[f::key] = ttcfld::dst(key.data());
        cs[f::keysz] = ttcfld::num(static_cast<std::int64_t>(key.size()));
        cs[f::keylen] = ttcfld::dst(&keylen);
      }
      sess.fill(0);
      rc = upirtr(c.h, fn, cs);
      // The request held the password (clear or encrypted): no copy of it
      // stays in the send buffer.
      const std::size_t keep = c.h->wbuf.size();
      c.h->wbuf.resize(c.h->wbuf.capacity());
      c.h->wbuf.resize(keep);
      if (rc != UPIEAGAIN) break;
    }
    return rc;
  }
};

}  // namespace

std::string upialter(const upinls& n, std::uint32_t srvver) {
  // Every value comes from the environment; doubling its quotes keeps it a
  // literal whatever it holds.
  auto q = [](const std::string& v) {
    std::string o;
    for (char ch : v) {
      o += ch;
      if (ch == '\'') o += '\'';
    }
    return "'" + o + "'";
  };
  const unsigned major = srvver >> 24, minor = (srvver >> 20) & 0xf;
  const bool old = major < 7 || (major == 7 && minor < 2);
  std::string s = "ALTER SESSION SET NLS_LANGUAGE= " + q(n.language) +
                  " NLS_TERRITORY= " + q(n.territory) + " NLS_CURRENCY= " + q(n.currency) +
                  " NLS_ISO_CURRENCY= " + q(n.isocurrency) +
                  " NLS_NUMERIC_CHARACTERS= " + q(n.numchars);
  if (!old) s += " NLS_CALENDAR= " + q(n.calendar);
  s += " NLS_DATE_FORMAT= " + q(n.datefmt) + " NLS_DATE_LANGUAGE= " + q(n.datelang) +
       " NLS_SORT= " + q(n.sort);
  if (n.specialalpha) s += " nls_special_chars= '|@'";
  return s;
}

namespace {

// The client's language settings, 12705 when they cannot be read: a
// language, territory or character set that the data does not define is
// refused, not replaced by a default.
int readnls(upinls& n) {
  int st = 0;
  lxglo* g = lxlinit(&st);
  if (!g) return UPIENLS;
  lxhnd h{};
  if (!lxhLangEnv(&h, 1, g, &st)) return UPIENLS;
  auto item = [&](int it) {
    char b[256];
    int s = 0;
    const std::size_t l = lxhlinfo(&h, it, b, sizeof b, &s);
    return std::string(b, std::min(l, sizeof b - 1));
  };
  n.language = item(LXI_LANGUAGE);
  n.territory = item(LXI_TERRITORY);
  n.currency = item(LXI_CURRENCY);
  n.isocurrency = item(LXI_ISOCURRENCY);
  n.numchars = item(LXI_NUMCHARS);
  n.calendar = item(LXI_CALENDAR);
  n.datefmt = item(LXI_DATEFMT);
  n.datelang = item(LXI_DATELANG);
  n.sort = item(LXI_SORT);
  for (const char* ch : {"|", "@"}) {
    lxmcur cur;
    lxmopen(&cur, ch, 1, &h);
    if (lxmalpx(&cur)) n.specialalpha = true;
  }
  return 0;
}

int altersession(upiconn& c, void* hda) {
  upinls n;
  if (int e = readnls(n); e) return e;
  const std::string text = upialter(n, c.srvver);
  std::int32_t cur = 0;
  if (int e = upiopn(hda, &cur, -1); e) return e;
  std::array<ttcfld, 3> cs{};
  cs[ttcf::osq::cursor] = ttcfld::num(cur);
  cs[ttcf::osq::text] = ttcfld::src(text.data());
  cs[ttcf::osq::textl] = ttcfld::num(static_cast<std::int64_t>(text.size()));
  const int rc = upirtr(c.h, opi::parse_exec, cs);
  const oer8 keep = c.h->ret;
  int e = 0;
  for (int i = 0; i < 100 && (e = upicls(hda, cur)) == TTCEWBLK; ++i) {
  }
  c.h->ret = keep;
  return rc ? rc : e;
}

// The character set the caller's text is in, announced in the data type
// negotiation so that the server converts text between it and the
// database's; 0 (announce none) without language data. A value of NLS_LANG
// the data does not define is refused later, with the language settings
// (12705); until then the default stands in.
std::uint16_t clientcs() {
  int st = 0;
  lxglo* g = lxlinit(&st);
  lxhnd h{};
  if (!g || !lxhLangEnv(&h, 0, g, &st)) return 0;
  const lxcsd* cs = lxhcs(&h);
  return cs ? lxhh2ci(cs) : 0;
}

// A password as the server keeps it: in its character set, since the
// verifier and the encrypted password are computed over bytes. (User names
// are plain ASCII words, the same in every set.)
std::string toserver(const hstctx& h, std::string_view s) {
  int st = 0;
  lxglo* g = h.csid && h.srvcsid && h.csid != h.srvcsid ? lxlinit(&st) : nullptr;
  const lxcsd* from = g ? lxhci2h(h.csid, g) : nullptr;
  const lxcsd* to = g ? lxhci2h(h.srvcsid, g) : nullptr;
  if (!from || !to) return std::string(s);
  std::string out(s.size() * lxgratio(to, from, &st), '\0');
  out.resize(lxgcnv(out.data(), to, out.size(), s.data(), from, s.size()));
  return out;
}

}  // namespace

int upiver(void* hda, char* buf, std::size_t size) {
  static constexpr std::string_view none = "Cannot obtain server version number";
  upiconn* c = upiget(hda, false);
  int rc = TTCENOTCON;
  std::uint32_t ver = 0;
  if (c && (c->h->flags & HSTCON)) {
    upidrain(*c);
    std::uint32_t got = 0;
    std::array<ttcfld, 4> cs{};
    cs[ttcf::ver::banner] = ttcfld::dst(buf);
    cs[ttcf::ver::bannersz] = ttcfld::num(static_cast<std::int64_t>(size));
    cs[ttcf::ver::len] = ttcfld::dst(&got);
    cs[ttcf::ver::version] = ttcfld::dst(&ver);
    rc = upirtr(c->h, opi::version, cs);
    if (rc == 0 && size) buf[std::min<std::size_t>(got, size - 1)] = '\0';
  }
  if (rc == 0 && ver >= 64001) return static_cast<int>(ver);
  if (size) {
    const std::size_t n = std::min(none.size(), size - 1);
    std::memcpy(buf, none.data(), n);
    buf[n] = '\0';
  }
  return rc ? rc : TTCEPROTO;
}

int upilgn(void* hda, const char* user, std::int32_t userl, const char* pw, std::int32_t pwl,
           const char* conn, std::int32_t connl, std::uint32_t mode) {
  const bool made = hda && !upiget(hda, false);
  upiconn* c = upiget(hda, true);
  hstctx& h = *c->h;
  if (c->phase != PH_NONE && c->phase != PH_A && c->phase != PH_B && c->phase != PH_SINGLE &&
      c->phase != PH_NLSOPEN && c->phase != PH_NLSEXEC && c->phase != PH_VERSION) {
    c->phase = PH_NONE;
    return upidone(h, UPIEPHASE);
  }
  // A logon that ends in a failure releases what this call set up.
  bool opened = false;
  auto fail = [&](int rc) {
    if (rc == TTCEWBLK) return rc;  // resumable: keep everything
    c->phase = PH_NONE;
    if (made) {
      // Nothing of a logon that never was stays in the caller's HDA.
      upirel(hda);
      return rc;
    }
    if (opened) {
      const oer8 ret = h.ret;
      upidisc(*c);
      h.ret = ret;
    }
    h.ret.rc = static_cast<std::uint16_t>(rc);
    return rc;
  };

  // Step 1: inputs and the connection.
  std::string_view u =
      user ? std::string_view(user, userl == -1 ? std::strlen(user)
                                                : static_cast<std::size_t>(std::max(userl, 0)))
           : std::string_view();
  std::string_view cstr;
  if (conn && conn != reinterpret_cast<const char*>(-1))
    cstr = std::string_view(
        conn, connl == -1 ? std::strlen(conn) : static_cast<std::size_t>(std::max(connl, 0)));
  if (cstr.empty()) {
    if (const std::size_t at = u.find('@'); at != std::string_view::npos) {
      cstr = u.substr(at + 1);
      u = u.substr(0, at);
    }
  }
  if (!(h.flags & HSTCON)) {
    upidisc(*c);
    h.ret = oer8{};
    h.msglen = 0;
    c->set = upiset{};
    h.csid = h.ncsid = clientcs();
    const int e = kpudft.connect ? kpudft.connect(h, cstr, c->set, &c->drvown) : TTCENOTOPEN;
    if (e) return fail(e);
    opened = true;
    ttcextalloc(h);
    h.flags |= HSTCON | HSTALLOC;
  }
  if (h.flags & HSTLOGON) return upidone(h, 0);

  // Step 4: the password, given or after a "/".
  std::string name(u), pass;
  bool haspw = false;
  if (pw && pw != reinterpret_cast<const char*>(-1)) {
    pass.assign(pw, pwl == -1 ? std::strlen(pw) : static_cast<std::size_t>(std::max(pwl, 0)));
    haspw = !pass.empty();
  }
  c->extauth = trim(name) == "/";
  if (!haspw && !c->extauth) {
    if (const std::size_t sl = name.find('/'); sl != std::string::npos) {
      pass = name.substr(sl + 1);
      name = name.substr(0, sl);
      haspw = !pass.empty();
    }
  }
  if (!haspw && !c->extauth) return fail(kgdieq(trim(name), "INTERNAL") ? UPIEINTERNAL : UPIELOGON);

  // Step 3: session attributes.
  const attrs a = readattrs();
  const std::string tname(trim(name));
  logoncall lc;
  int rc = 0;
  std::string single = pass;  // what a single-phase logon sends
  struct wiped {
    std::string s;
    ~wiped() { std::fill(s.begin(), s.end(), '\0'); }
  } spw;  // the password in the server's character set
  bool twophase = !c->extauth;
  if (twophase) {
    c->phase = PH_A;
    rc = lc.run(*c, opi::logon_a, tname, nullptr, 0, mode, a);
    // The server's set is known from the first exchange on.
    spw.s = toserver(h, pass);
    if (rc == TTCENOMTH || rc == TTCEBADFN) {
      // Only an old server may have the password in clear, and only when the
      // parameter file says such servers are trusted: anyone answering phase A
      // could ask for it.
      if (!c->set.weaklogon) return fail(UPIELOGON);
      twophase = false;
    } else if (rc == TTCENETAUTH) {
      // No network authentication service is built that could encrypt it.
      return fail(UPIENOAUTH);
    } else if (rc == TTCEFALLBACK) {
      // The fallback key is fixed and known: no better than the clear password.
      if (h.ver < TTCVCAPS || !c->set.weaklogon) return fail(UPIELOGON);
      ztvsk fk;
      fk.kind = 1;
      std::copy(c->set.keys.fallback.begin(), c->set.keys.fallback.end(), fk.key.begin());
      char enc[600];
      std::size_t el = 0;
      if (int e = ztvope(spw.s, fk, enc, sizeof enc, &el); e) return fail(e);
      single.assign(enc, el);
      twophase = false;
    } else if (rc) {
      return fail(rc);
    } else if (lc.keylen != 16 && lc.keylen != 32) {
      return fail(UPIELOGON);
    }
  }
  if (twophase) {
    c->phase = PH_B;
    ztvkey ver;
    if (int e = ztvovg(name, spw.s, c->set.keys.verifier, ver); e) return fail(e);
    if (int e = ztvokd(std::string_view(lc.key.data(), lc.keylen), ver, h.ext->sk); e)
      return fail(UPIELOGON);
    char enc[600];
    std::size_t el = 0;
    if (int e = ztvope(spw.s, h.ext->sk, enc, sizeof enc, &el); e) return fail(e);
    rc = lc.run(*c, opi::logon_b, tname, enc, el, mode, a);
    std::fill(std::begin(enc), std::end(enc), '\0');
  } else {
    c->phase = PH_SINGLE;
    h.ext->sk = ztvsk{};
    rc = lc.run(*c, opi::logon, c->extauth ? std::string_view("/") : std::string_view(tname),
                single.empty() ? nullptr : single.data(), single.size(), mode, a);
  }
  std::fill(pass.begin(), pass.end(), '\0');
  std::fill(single.begin(), single.end(), '\0');
  if (rc) return fail(rc);

  // Step 10: logged on.
  h.flags |= HSTLOGON;
  c->sessid = sessof(lc.sess);

  // Step 11: the server version.
  if (!c->srvver) {
    c->phase = PH_VERSION;
    char banner[256];
    const int v = upiver(hda, banner, sizeof banner);
    if (v >= 64001) {
      c->srvver = static_cast<std::uint32_t>(v);
    } else if (!c->extauth) {
      upirtr(c->h, opi::logoff, {});
      h.flags &= ~HSTLOGON;
      return fail(v);
    }
  }
  // Step 12: the language settings.
  if (h.ver >= TTCVCUR && c->srvver) {
    c->phase = PH_NLSEXEC;
    if (int e = altersession(*c, hda); e && !c->extauth) {
      upirtr(c->h, opi::logoff, {});
      h.flags &= ~HSTLOGON;
      return fail(e);
    }
  }
  c->phase = PH_NONE;
  h.ret = oer8{};
  h.msglen = 0;
  return 0;
}

int upilogc(void* hda, const char* user, std::int32_t userl, const char* pw, std::int32_t pwl,
            const char* conn, std::int32_t connl, std::uint32_t mode, std::uint32_t, std::uint32_t,
            std::uint32_t, std::uint32_t, std::uint32_t) {
  if ((mode & ~0xFFFFu) || ((mode & UPIMTHREAD) && (mode & (UPIMNOTHREAD | UPIMNOWAIT))) ||
      ((mode & UPIMNOTHREAD) && (mode & UPIMNOWAIT))) {
    if (upiconn* c = upiget(hda, false)) upidone(*c->h, UPIEMODE);
    return UPIEMODE;
  }
  if (upitsf && !hda) return UPIENULLCTX;
  const int rc = upilgn(hda, user, userl, pw, pwl, conn, connl, mode);
  if (rc == 0 && upitsf) {
    upiconn* c = upiget(hda, false);
    if (mode & UPIMNOTHREAD)
      c->xflags &= ~UPIXTHREAD;
    else
      c->xflags |= UPIXTHREAD;
    if (mode & UPIMNOWAIT)
      c->xflags |= UPIXNOWAIT;
    else
      c->xflags &= ~UPIXNOWAIT;
  }
  return rc;
}

int upilog(void* hda, const char* user, std::int32_t userl, const char* pw, std::int32_t pwl,
           const char* conn, std::int32_t connl, void*, std::uint32_t mode) {
  return upilogc(hda, user, userl, pw, pwl, conn, connl, mode, 0, 0, 0, 0, TTCSESSSZ);
}

int upilon(void* hda, const char* user, std::int32_t userl, const char* pw, std::int32_t pwl,
           const char* conn, std::int32_t connl) {
  return upilgn(hda, user, userl, pw, pwl, conn, connl, 0);
}
