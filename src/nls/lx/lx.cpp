// The global NLS context, loading of definition objects, and the language
// handle: filling it from NLS_LANG and the NLS_* variables, reading and
// changing its items.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "nls/lx/lxint.h"

namespace {

// Compares two names without regard to case, folding only the ASCII letters a to z; names of
// different lengths never match, and bytes above 127 must be equal as they are.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Built-in character sets that need no definition file.
lxcsd makeUtf16(std::uint16_t id, const char* name, std::uint8_t form) {
  // Built without any definition file: two bytes per character, fixed width, Unicode, with the
  // byte order given by form; the caller still has to set cls.
  lxcsd c;
  c.def.id = id;
  c.def.name = name;
  c.def.maxbytes = 2;
  c.def.fixwidth = 2;
  c.def.flags = lxo::kCsMultibyte | lxo::kCsFixed | lxo::kCsUnicode;
  c.def.form = form;
  return c;
}

// Linear search of the boot entries; the first entry with both the type and the id wins, and null
// means the data does not list the object.
const lxo::BootEntry* bootFind(const lxglo* g, int type, std::uint16_t id) {
  for (const auto& e : g->boot.entries)
    if (e.type == type && e.id == id) return &e;
  return nullptr;
}

// Same search as bootFind, but by name, ignoring case, so "german" finds an entry named GERMAN.
const lxo::BootEntry* bootFindName(const lxglo* g, int type, std::string_view name) {
  for (const auto& e : g->boot.entries)
    if (e.type == type && sameName(e.name, name)) return &e;
  return nullptr;
}

// Reads one definition file: the header first, refused when it declares more
// than the boot information expects or is too old; then the rest behind it.
// The buffer comes from the context's memory resource and goes back to it.
template <class T, class Get>
bool lxldlod(lxglo* g, int type, std::uint16_t id, std::size_t expect, T& out, Get get) {
  // An empty directory means no data at all, so every load fails; lxlinit relies on this when
  // neither environment variable is set.
  if (g->dir.empty()) return false;
  std::ifstream f(g->dir + "/" + lxo::file_name(static_cast<std::uint16_t>(type), id),
                  std::ios::binary);
  if (!f) return false;
  // Only the fixed-size header is read first, so its declared size can be checked before any more
  // memory is taken.
  std::pmr::vector<std::uint8_t> buf(lxo::kHeaderSize, g->mr);
  if (!f.read(reinterpret_cast<char*>(buf.data()), lxo::kHeaderSize)) return false;
  lxo::Header h;
  if (lxo::get_header(buf, h) != lxo::kOk) return false;
  // An expect of 0 means no limit from the boot information; create passes 0 for the boot and
  // class files themselves, which have no boot entry.
  if (expect && h.size > expect) return false;
  // The size in the header counts the whole file, header included, so the header bytes already
  // read stay at the front and the rest is read in behind them.
  buf.resize(h.size);
  if (!f.read(reinterpret_cast<char*>(buf.data() + lxo::kHeaderSize),
              static_cast<std::streamsize>(h.size - lxo::kHeaderSize)))
    return false;
  // The type-specific parser sees the whole file, header included, and only its kOk counts as
  // success.
  return get(std::span<const std::uint8_t>(buf.data(), buf.size()), out) == lxo::kOk;
}

// Returns the cached object when there is one; a failed load stores nothing, so a later call tries
// the file again. The map owns the object, so the pointer stays valid for the life of the context.
const lxo::Language* language(lxglo* g, std::uint16_t id) {
  std::lock_guard lk(g->mu);
  if (auto it = g->langs.find(id); it != g->langs.end()) return it->second.get();
  const lxo::BootEntry* e = bootFind(g, LXT_LANGUAGE, id);
  auto obj = std::make_unique<lxo::Language>();
  // An id the boot data does not list is refused before any file is opened, and the boot entry's
  // size caps the file's declared size.
  if (!e || !lxldlod(g, LXT_LANGUAGE, id, e->size, *obj, lxo::get_language)) return nullptr;
  return (g->langs[id] = std::move(obj)).get();
}

// Works like language, for territory objects in their own map.
const lxo::Territory* territory(lxglo* g, std::uint16_t id) {
  std::lock_guard lk(g->mu);
  if (auto it = g->terrs.find(id); it != g->terrs.end()) return it->second.get();
  const lxo::BootEntry* e = bootFind(g, LXT_TERRITORY, id);
  auto obj = std::make_unique<lxo::Territory>();
  if (!e || !lxldlod(g, LXT_TERRITORY, id, e->size, *obj, lxo::get_territory)) return nullptr;
  return (g->terrs[id] = std::move(obj)).get();
}

// Before the map, checks a two-entry cache of the sets found most recently; the loaded sets,
// built-in UTF-16 ones included, come next, and the file is read last.
const lxcsd* charset(lxglo* g, std::uint16_t id) {
  std::lock_guard lk(g->mu);
  for (const lxcsd* c : g->recent)
    if (c && c->def.id == id) return c;
  const lxcsd* found = nullptr;
  if (auto it = g->css.find(id); it != g->css.end()) {
    found = it->second.get();
  } else if (const lxo::BootEntry* e = bootFind(g, LXT_CHARSET, id)) {
    auto obj = std::make_unique<lxcsd>();
    // On a failed load obj is freed and nothing is cached, so the next lookup of this id reads the
    // file again.
    if (!lxldlod(g, LXT_CHARSET, id, e->size, obj->def, lxo::get_charset)) return nullptr;
    // The class tables must already be loaded: create reads them before it looks up the default
    // set.
    obj->cls = &g->cls;
    lxi::initCharset(obj.get());
    found = (g->css[id] = std::move(obj)).get();
  }
  if (found) {
    // The two recent slots are overwritten in turn, 0 then 1 then 0, by flipping recentNext with
    // XOR.
    g->recent[g->recentNext] = found;
    g->recentNext ^= 1;
  }
  return found;
}

// Override slots of the text items, in the order of kSlotItems.
constexpr int kSlotItems[LX_NSLOTS] = {
    LXI_CURRENCY, LXI_ISOCURRENCY, LXI_NUMCHARS, LXI_MONCHARS, LXI_LISTSEP,   LXI_DEBIT,
    LXI_CREDIT,   LXI_DATEFMT,     LXI_DATELANG, LXI_SORT,     LXI_CALENDAR,  LXI_STORAGE,
    LXI_COMP,     LXI_UNIONCUR,    LXI_TIMEFMT,  LXI_TSFMT,    LXI_TIMETZFMT, LXI_TSTZFMT};

// Maps an item code to its override slot, for example LXI_DATEFMT to 7; -1 means the item has no
// text override and lxhlmod rejects it in its default branch.
int slotOf(int item) {
  for (int i = 0; i < LX_NSLOTS; ++i)
    if (kSlotItems[i] == item) return i;
  return -1;
}

// Both derived bits are cleared before being set again, so moving from a multibyte set to a
// single-byte one leaves no stale LXF_MULTIBYTE.
void setCharsetFlags(lxhnd* h, const lxcsd* cs) {
  h->cs = cs->def.id;
  h->flags &= ~(LXF_MULTIBYTE | LXF_UNICODE);
  if (cs->def.maxbytes > 1) h->flags |= LXF_MULTIBYTE;
  if (cs->def.flags & lxo::kCsUnicode) h->flags |= LXF_UNICODE;
}

// Copies a UTF-8 text of the data into the handle's character set.
std::size_t putText(const lxhnd* h, std::string_view utf8, char* buf, std::size_t size) {
  // A zero size writes nothing, not even a terminator.
  if (size == 0) return 0;
  const lxcsd* cs = lxhcs(h);
  if (!cs) {
    buf[0] = 0;
    return 0;
  }
  unsigned char z[8];
  // The terminator is encoded in the target set, so it may be more than one byte, for example two
  // in UTF-16, and its length is held back from the room given to the conversion.
  std::size_t nul = lxi::encode(cs, 0, z);
  std::size_t room = size > nul ? size - nul : 0;
  std::size_t n = lxgcnv(buf, cs, room, utf8.data(), lxi::utf8(), utf8.size());
  // The terminator is written only when it fits after the converted text.
  if (n + nul <= size) std::memset(buf + n, 0, nul);
  return n;
}

// Copies the bytes as they are, with no conversion, keeping at most size - 1 of them so the NUL
// always fits.
std::size_t putRaw(std::string_view s, char* buf, std::size_t size) {
  if (size == 0) return 0;
  std::size_t n = std::min(s.size(), size - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = 0;
  return n;
}

// Accepts "true" and "false" in any case; on any other text out is left unchanged and false is
// returned.
bool boolValue(std::string_view v, bool& out) {
  if (sameName(v, "true")) return out = true, true;
  if (sameName(v, "false")) return out = false, true;
  return false;
}

// set reports whether the variable exists at all, even when empty; the value is cut to at most cap
// bytes.
std::string getenvCapped(const char* name, std::size_t cap, bool* set) {
  const char* v = std::getenv(name);
  if (set) *set = v != nullptr;
  if (!v) return {};
  std::string s(v);
  if (s.size() > cap) s.resize(cap);
  return s;
}

// Guards gProc, the one context lxlinit hands out for the whole process.
std::mutex gProcMu;
lxglo* gProc = nullptr;

lxglo* create(std::string dir, std::pmr::memory_resource* mr, int* status) {
  auto g = std::make_unique<lxglo>();
  g->dir = std::move(dir);
  g->mr = mr ? mr : std::pmr::get_default_resource();
  // The two UTF-16 sets are put into the map before any data is read, so they exist whether or not
  // the boot data lists them.
  for (auto [id, name, form] : {std::tuple{LXCS_UTF16, "UTF16", lxo::kUtf16Be},
                                std::tuple{LXCS_AL16UTF16LE, "AL16UTF16LE", lxo::kUtf16Le}}) {
    auto c = std::make_unique<lxcsd>(makeUtf16(id, name, form));
    c->cls = &g->cls;
    g->css[id] = std::move(c);
  }
  // The order matters: the boot data must come first because language, territory and charset look
  // up their boot entries, and the class tables must come before charset stores a pointer to them.
  bool ok = lxldlod(g.get(), lxo::kBoot, 0, 0, g->boot, lxo::get_boot) &&
            lxldlod(g.get(), lxo::kClass, 0, 0, g->cls, lxo::get_classes) &&
            language(g.get(), g->boot.deflang) && territory(g.get(), g->boot.defterr) &&
            charset(g.get(), g->boot.defcs);
  // On failure the unique_ptr frees the partly built context.
  if (!ok) {
    *status = LXE_LOAD;
    return nullptr;
  }
  *status = LXE_OK;
  // Ownership passes to the caller, to lxlterm or, for lxlinit, to gProc.
  return g.release();
}

}  // namespace

// The first call builds the context under gProcMu; every later call returns the same pointer.
lxglo* lxlinit(int* status) {
  std::lock_guard lk(gProcMu);
  if (gProc) {
    *status = LXE_OK;
    return gProc;
  }
  std::string dir;
  // ARDEN_NLS33 takes precedence over ARDEN_HOME; a variable set to an empty string counts as
  // unset.
  if (const char* d = std::getenv("ARDEN_NLS33"); d && *d) {
    dir = d;
  } else if (const char* home = std::getenv("ARDEN_HOME"); home && *home) {
    dir = home;
    // A separator is added only when ARDEN_HOME does not already end in one.
    if (dir.back() != '/') dir += '/';
    dir += "common/nls/admin/data";
  }
  // With neither variable set, dir stays empty and create fails with LXE_LOAD; gProc stays null,
  // so a later call tries again.
  gProc = create(dir, nullptr, status);
  return gProc;
}

// A null directory becomes empty, which makes create fail with LXE_LOAD.
lxglo* lxlinitd(const char* dir, std::pmr::memory_resource* mr, int* status) {
  return create(dir ? dir : "", mr, status);
}

void lxlterm(lxglo* g) {
  std::lock_guard lk(gProcMu);
  if (g != gProc) delete g;  // the process's context lives as long as the process
}

// len may be LX_NTS for a NUL-terminated name. Sets already loaded, the built-in UTF-16 ones
// included, are searched before the boot entries, so those two are found even when the boot data
// does not list them.
const lxcsd* lxhchtoid(const char* name, std::size_t len, lxglo* g) {
  if (!g || !name) return nullptr;
  std::string_view n(name, len == LX_NTS ? std::strlen(name) : len);
  std::lock_guard lk(g->mu);
  for (auto& [id, c] : g->css)
    if (sameName(c->def.name, n)) return charset(g, id);
  const lxo::BootEntry* e = bootFindName(g, LXT_CHARSET, n);
  return e ? charset(g, e->id) : nullptr;
}

// A null context yields null rather than a lookup.
const lxcsd* lxhci2h(std::uint16_t id, lxglo* g) {
  return g ? charset(g, id) : nullptr;
}
// A null set gives id 0.
std::uint16_t lxhh2ci(const lxcsd* cs) {
  return cs ? cs->def.id : 0;
}

// For character sets the loaded map is checked first, which covers the built-in sets; the returned
// text belongs to the context.
const char* lxhid2name(int type, std::uint16_t id, lxglo* g) {
  if (!g) return nullptr;
  std::lock_guard lk(g->mu);
  if (type == LXT_CHARSET)
    if (auto it = g->css.find(id); it != g->css.end()) return it->second->def.name.c_str();
  const lxo::BootEntry* e = bootFind(g, type, id);
  return e ? e->name.c_str() : nullptr;
}

// Only a handle marked LXF_VALID has a set; a cleared handle gives null.
const lxcsd* lxhcs(const lxhnd* h) {
  return h && h->glo && (h->flags & LXF_VALID) ? charset(h->glo, h->cs) : nullptr;
}

// A null text is read as empty, which takes the default language, territory and set.
lxhnd* lxhLaToId(const char* text, std::size_t len, lxhnd* h, int strict, lxglo* g, int* status) {
  if (!g || !h) {
    *status = LXE_LOAD;
    return nullptr;
  }
  std::string_view t(text ? text : "",
                     text && len == LX_NTS ? std::strlen(text) : (text ? len : 0));
  // us is the first '_' or '.', whichever comes first. For "GERMAN_GERMANY.WE8ISO8859P1", us is 6
  // and dot is 14, giving the language GERMAN, the territory GERMANY (7 characters from position
  // 7) and the set WE8ISO8859P1; for "AMERICAN.UTF8", us is the dot and there is no territory.
  std::size_t us = t.find_first_of("_."), dot = t.find('.');
  std::string_view lang = t.substr(0, us);
  std::string_view terr, cs;
  if (us != std::string_view::npos && t[us] == '_')
    terr = t.substr(us + 1, dot == std::string_view::npos ? std::string_view::npos : dot - us - 1);
  if (dot != std::string_view::npos) cs = t.substr(dot + 1);

  std::lock_guard lk(g->mu);
  const lxo::BootEntry* le = lang.empty() ? nullptr : bootFindName(g, LXT_LANGUAGE, lang);
  // Only strict mode fails on an unknown language; lenient mode falls back to the data's default.
  if (!lang.empty() && !le && strict) return *status = LXE_LANG, nullptr;
  std::uint16_t langId = le ? le->id : g->boot.deflang;
  const lxo::Language* lo = language(g, langId);
  // Loading the language is required in both modes, since its own territory is needed next.
  if (!lo) return *status = LXE_LOAD, nullptr;

  const lxo::BootEntry* te = terr.empty() ? nullptr : bootFindName(g, LXT_TERRITORY, terr);
  if (!terr.empty() && !te && strict) return *status = LXE_TERR, nullptr;
  // Without a territory the language's own one, then the data's default.
  std::uint16_t terrId = te                                          ? te->id
                         : bootFind(g, LXT_TERRITORY, lo->territory) ? lo->territory
                                                                     : g->boot.defterr;
  // The territory file is loaded now so the items read later can use it.
  if (!territory(g, terrId)) return *status = LXE_LOAD, nullptr;

  const lxcsd* c = nullptr;
  if (!cs.empty()) {
    // An unknown set in lenient mode falls through to the default set.
    c = lxhchtoid(cs.data(), cs.size(), g);
    if (!c && strict) {
      // Named by the data but its file could not be read is a load failure.
      return *status = bootFindName(g, LXT_CHARSET, cs) ? LXE_LOAD : LXE_CHARSET, nullptr;
    }
  }
  if (!c) c = charset(g, g->boot.defcs);
  // Even the default set must load, or the handle is not filled.
  if (!c) return *status = LXE_LOAD, nullptr;

  *h = lxhnd{};
  // The handle is cleared first, so sort, firstday, setmask and every override start at zero, and
  // implicit conversion is on by default.
  h->glo = g;
  h->lang = langId;
  h->datelang = langId;
  h->terr = terrId;
  h->flags = LXF_VALID | LXF_IMPCONV;
  setCharsetFlags(h, c);
  *status = LXE_OK;
  return h;
}

// Both h and g must be given; otherwise the status is LXE_LOAD.
lxhnd* lxhLangEnv(lxhnd* h, int strict, lxglo* g, int* status) {
  if (!g || !h) {
    *status = LXE_LOAD;
    return nullptr;
  }
  std::lock_guard lk(g->mu);
  // NLS_LANG is read once per context, cut to 511 bytes; later changes to the environment are not
  // seen.
  if (!g->envRead) {
    g->nlsLang = getenvCapped("NLS_LANG", 511, &g->nlsLangSet);
    g->envRead = true;
  }
  // The strict check is run once, always with strict set, and its status is kept, so a context
  // whose NLS_LANG fails keeps failing every strict call.
  if (strict && !g->strictDone) {
    lxhnd tmp{};
    int st = LXE_OK;
    lxhLaToId(g->nlsLang.data(), g->nlsLang.size(), &tmp, 1, g, &st);
    g->strictCode = st;
    g->strictDone = true;
  }
  if (strict && g->strictCode != LXE_OK) return *status = g->strictCode, nullptr;
  // Once a handle has been built, every later call returns a copy of it without reading the NLS_*
  // variables again.
  if (g->saved) {
    *h = g->savedHnd;
    *status = LXE_OK;
    return h;
  }
  lxhnd tmp{};
  // The status of a failed build is left in *status by lxhLaToId.
  if (!lxhLaToId(g->nlsLang.data(), g->nlsLang.size(), &tmp, strict, g, status)) return nullptr;

  static constexpr struct {
    const char* var;
    int item;
  } kVars[] = {
      {"NLS_CURRENCY", LXI_CURRENCY},
      {"NLS_ISO_CURRENCY", LXI_ISOCURRENCY},
      {"NLS_CALENDAR", LXI_CALENDAR},
      {"NLS_DATE_FORMAT", LXI_DATEFMT},
      {"NLS_DATE_LANGUAGE", LXI_DATELANG},
      {"NLS_NUMERIC_CHARACTERS", LXI_NUMCHARS},
      {"NLS_MONETARY_CHARACTERS", LXI_MONCHARS},
      {"NLS_LIST_SEPARATOR", LXI_LISTSEP},
      {"NLS_DEBIT", LXI_DEBIT},
      {"NLS_CREDIT", LXI_CREDIT},
      {"NLS_SORT", LXI_SORT},
      {"NLS_STORAGE_ORDER", LXI_STORAGE},
      {"NLS_COMP", LXI_COMP},
      {"NLS_LENGTH_SEMANTICS", LXI_SEMANTICS},
      {"NCHAR_CONV_EXCP", LXI_CONVEXCP},
      {"NCHAR_IMP_CONV", LXI_IMPCONV},
      {"NLS_UNION_CURRENCY", LXI_UNIONCUR},
      {"NLS_TIME_FORMAT", LXI_TIMEFMT},
      {"NLS_TIMESTAMP_FORMAT", LXI_TSFMT},
      {"NLS_TIME_TZ_FORMAT", LXI_TIMETZFMT},
      {"NLS_TIMESTAMP_TZ_FORMAT", LXI_TSTZFMT},
      {"NLS_DUAL_CURRENCY", LXI_UNIONCUR},
  };
  // Variables that are unset or empty are skipped, and values are cut to 255 bytes.
  // NLS_DUAL_CURRENCY comes after NLS_UNION_CURRENCY and sets the same item, so it wins when both
  // are set.
  for (const auto& v : kVars) {
    std::string val = getenvCapped(v.var, 255, nullptr);
    if (val.empty()) continue;
    int st = lxhlmod(&tmp, v.item, val.data(), val.size());
    if (st == LXE_OK) continue;
    // Only the three switches have a code of their own; any other value the
    // handle cannot take leaves the item as the data has it.
    if (v.item == LXI_SEMANTICS) return *status = LXE_SEMANTICS, nullptr;
    if (v.item == LXI_CONVEXCP) return *status = LXE_CONVEXCP, nullptr;
    if (v.item == LXI_IMPCONV) return *status = LXE_IMPCONV, nullptr;
  }
  // The lxhlmod calls marked the handle changed; the flag is cleared so the saved handle starts
  // out unchanged.
  tmp.flags &= ~LXF_CHANGED;
  g->savedHnd = tmp;
  g->saved = true;
  *h = tmp;
  *status = LXE_OK;
  return h;
}

// The status starts as LXE_ITEM and the buffer is emptied, so every early return leaves an empty
// text.
std::size_t lxhlinfo(const lxhnd* h, int item, char* buf, std::size_t size, int* status) {
  *status = LXE_ITEM;
  if (size) buf[0] = 0;
  if (!h || !h->glo || !(h->flags & LXF_VALID)) return 0;
  lxglo* g = h->glo;
  int slot = slotOf(item);
  // The date language is kept as an id and read back as the data names it.
  if (slot >= 0 && (h->setmask >> slot & 1) && item != LXI_DATELANG) {
    *status = LXE_OK;
    // Overrides are returned as they were given, byte for byte, without conversion into the
    // handle's set.
    return putRaw(h->items[slot], buf, size);
  }
  const lxo::Language* lo = language(g, h->lang);
  const lxo::Language* dl = language(g, h->datelang);
  const lxo::Territory* to = territory(g, h->terr);
  // All three objects must load, even for items that use only one of them.
  if (!lo || !dl || !to) return *status = LXE_LOAD, 0;
  std::string_view v;
  switch (item) {
    case LXI_LANGUAGE:
      v = lo->name;
      break;
    case LXI_TERRITORY:
      v = to->name;
      break;
    case LXI_CHARSET: {
      const char* s = lxhid2name(LXT_CHARSET, h->cs, g);
      v = s ? s : "";
      break;
    }
    case LXI_MSGCODE:
      v = lo->msgcode;
      break;
    case LXI_CURRENCY:
      v = to->currency;
      break;
    case LXI_ISOCURRENCY:
      v = to->isocurrency;
      break;
    case LXI_NUMCHARS:
      v = to->numchars;
      break;
    case LXI_MONCHARS:
      v = to->monchars;
      break;
    case LXI_LISTSEP:
      v = to->listsep;
      break;
    case LXI_DEBIT:
      v = to->debit;
      break;
    case LXI_CREDIT:
      v = to->credit;
      break;
    case LXI_DATEFMT:
      v = lo->datefmt;
      break;
    case LXI_DATELANG:
      v = dl->name;
      break;
    case LXI_SORT: {
      const char* s = lxhid2name(LXT_SORT, h->sort, g);
      // A sort the data does not name reads back as BINARY.
      v = s ? s : "BINARY";
      break;
    }
    case LXI_CALENDAR:
      v = to->calendar;
      break;
    case LXI_STORAGE:
      v = "";
      break;
    case LXI_COMP:
      v = "BINARY";
      break;
    case LXI_UNIONCUR:
      v = to->unioncur;
      break;
    case LXI_TIMEFMT:
      v = to->timefmt;
      break;
    case LXI_TSFMT:
      v = to->tsfmt;
      break;
    case LXI_TIMETZFMT:
      v = to->timetzfmt;
      break;
    case LXI_TSTZFMT:
      v = to->tstzfmt;
      break;
    case LXI_SEMANTICS:
      v = (h->flags & LXF_CHARSEM) ? "char" : "byte";
      break;
    case LXI_CONVEXCP:
      v = (h->flags & LXF_CONVEXCP) ? "true" : "false";
      break;
    case LXI_IMPCONV:
      v = (h->flags & LXF_IMPCONV) ? "true" : "false";
      break;
    default:
      // An item this function does not know returns 0 and keeps the status LXE_ITEM.
      return 0;
  }
  *status = LXE_OK;
  // Names from the data are converted from UTF-8 into the handle's set.
  return putText(h, v, buf, size);
}

long lxhninfo(const lxhnd* h, int item, int* status) {
  *status = LXE_ITEM;
  if (!h || !h->glo || !(h->flags & LXF_VALID)) return 0;
  const lxcsd* cs = lxhcs(h);
  const lxo::Territory* to = territory(h->glo, h->terr);
  if (!cs || !to) return *status = LXE_LOAD, 0;
  long v;
  switch (item) {
    case LXI_CSID:
      v = h->cs;
      break;
    case LXI_MAXBYTES:
      v = cs->def.maxbytes;
      break;
    case LXI_FIRSTDAY:
      // A firstday of 0 means no override, so the territory's value is used.
      v = h->firstday ? h->firstday : to->firstday;
      break;
    case LXI_SEMANTICS:
      v = (h->flags & LXF_CHARSEM) ? 1 : 0;
      break;
    case LXI_CONVEXCP:
      v = (h->flags & LXF_CONVEXCP) ? 1 : 0;
      break;
    case LXI_IMPCONV:
      v = (h->flags & LXF_IMPCONV) ? 1 : 0;
      break;
    default:
      // Unknown items return 0 with the status LXE_ITEM.
      return 0;
  }
  *status = LXE_OK;
  return v;
}

// Unlike the info functions this returns its status; a null value is LXE_ITEM. The handle is
// marked changed only on success.
int lxhlmod(lxhnd* h, int item, const char* value, std::size_t len) {
  if (!h || !h->glo || !(h->flags & LXF_VALID) || !value) return LXE_ITEM;
  lxglo* g = h->glo;
  std::string_view v(value, len == LX_NTS ? std::strlen(value) : len);
  std::lock_guard lk(g->mu);
  auto flag = [&](std::uint32_t f, bool on) { h->flags = on ? h->flags | f : h->flags & ~f; };
  bool b;
  switch (item) {
    case LXI_LANGUAGE: {
      const lxo::BootEntry* e = bootFindName(g, LXT_LANGUAGE, v);
      if (!e) return LXE_LANG;
      if (!language(g, e->id)) return LXE_LOAD;
      h->lang = e->id;
      // The date language follows the language unless it has an override of its own (slot 8).
      if (!(h->setmask >> slotOf(LXI_DATELANG) & 1)) h->datelang = e->id;
      break;
    }
    case LXI_TERRITORY: {
      const lxo::BootEntry* e = bootFindName(g, LXT_TERRITORY, v);
      if (!e) return LXE_TERR;
      if (!territory(g, e->id)) return LXE_LOAD;
      h->terr = e->id;
      break;
    }
    case LXI_CHARSET: {
      const lxcsd* c = lxhchtoid(v.data(), v.size(), g);
      if (!c) return LXE_CHARSET;
      setCharsetFlags(h, c);
      break;
    }
    case LXI_SEMANTICS:
      if (sameName(v, "char"))
        flag(LXF_CHARSEM, true);
      else if (sameName(v, "byte"))
        flag(LXF_CHARSEM, false);
      else
        return LXE_VALUE;
      break;
    case LXI_CONVEXCP:
      if (!boolValue(v, b)) return LXE_VALUE;
      flag(LXF_CONVEXCP, b);
      break;
    case LXI_IMPCONV:
      if (!boolValue(v, b)) return LXE_VALUE;
      flag(LXF_IMPCONV, b);
      break;
    default: {
      int slot = slotOf(item);
      // A text longer than LX_ITEMMAX (255) bytes is refused, so the copy below always fits with
      // its terminator.
      if (slot < 0 || v.size() > LX_ITEMMAX) return LXE_ITEM;
      std::string keep(v);
      // Only the id is kept and the stored text is emptied, but the slot bit is still set;
      // lxhlinfo reads the name back from the language object, and the LXI_LANGUAGE case tests the
      // bit.
      if (item == LXI_DATELANG) {
        const lxo::BootEntry* e = bootFindName(g, LXT_LANGUAGE, v);
        if (!e) return LXE_VALUE;
        if (!language(g, e->id)) return LXE_LOAD;
        h->datelang = e->id;
        keep.clear();
      } else if (item == LXI_NUMCHARS) {
        // The decimal character and the group separator: two different
        // characters that a number's text cannot otherwise contain.
        lxmcur c;
        lxmopen(&c, v.data(), v.size(), h);
        std::uint32_t cps[3] = {0, 0, 0};
        int n = 0;
        // Up to three characters are read, in the handle's set, so a value with more than two is
        // told apart from one with exactly two.
        for (; !lxmcpen(&c) && n < 3; lxmfwdx(&c)) cps[n++] = c.cp;
        if (n != 2 || cps[0] == cps[1]) return LXE_VALUE;
        for (std::uint32_t cp : {cps[0], cps[1]})
          if ((cp >= '0' && cp <= '9') || cp == '+' || cp == '-' || cp == '<' || cp == '>' ||
              cp == lxi::kBad)
            return LXE_VALUE;
      } else if (item == LXI_SORT) {
        const lxo::BootEntry* e = bootFindName(g, LXT_SORT, v);
        // An unknown sort name leaves id 0, which reads back as BINARY, while the text is still
        // kept as the override.
        h->sort = e ? e->id : 0;
      }
      std::memcpy(h->items[slot], keep.data(), keep.size());
      h->items[slot][keep.size()] = 0;
      // Marks the slot as overridden so lxhlinfo returns the stored text.
      h->setmask |= 1u << slot;
      break;
    }
  }
  h->flags |= LXF_CHANGED;
  return LXE_OK;
}

int lxhnmod(lxhnd* h, int item, long value) {
  if (!h || !h->glo || !(h->flags & LXF_VALID)) return LXE_ITEM;
  switch (item) {
    case LXI_CSID: {
      // Ids outside 0..65535 are refused before the lookup rather than cut to 16 bits.
      const lxcsd* c = value >= 0 && value <= 0xFFFF
                           ? charset(h->glo, static_cast<std::uint16_t>(value))
                           : nullptr;
      if (!c) return LXE_CHARSET;
      setCharsetFlags(h, c);
      break;
    }
    case LXI_FIRSTDAY:
      // Days run from 1 (Sunday) to 7 (Saturday); 0 cannot be set here, so the territory's default
      // cannot be brought back this way.
      if (value < 1 || value > 7) return LXE_VALUE;
      h->firstday = static_cast<std::uint8_t>(value);
      break;
    case LXI_SEMANTICS:
    case LXI_CONVEXCP:
    case LXI_IMPCONV: {
      // Only 0 and 1 are taken; 1 sets the flag, 0 clears it.
      if (value != 0 && value != 1) return LXE_VALUE;
      std::uint32_t f = item == LXI_SEMANTICS  ? LXF_CHARSEM
                        : item == LXI_CONVEXCP ? LXF_CONVEXCP
                                               : LXF_IMPCONV;
      h->flags = value ? h->flags | f : h->flags & ~f;
      break;
    }
    default:
      return LXE_ITEM;
  }
  h->flags |= LXF_CHANGED;
  return LXE_OK;
}

// Names come from the date language, not the main language.
std::size_t lxhdname(const lxhnd* h, int kind, int index, char* buf, std::size_t size) {
  if (size) buf[0] = 0;
  if (!h || !h->glo || !(h->flags & LXF_VALID)) return 0;
  const lxo::Language* l = language(h->glo, h->datelang);
  if (!l) return 0;
  auto pick = [&](const std::vector<std::string>& v) -> std::string_view {
    // An index out of range gives an empty text, which putText still terminates.
    if (index < 0 || static_cast<std::size_t>(index) >= v.size()) return {};
    return v[static_cast<std::size_t>(index)];
  };
  auto pair = [&](const std::string& a, const std::string& b) -> std::string_view {
    // The paired names take only index 0 or 1.
    if (index == 0) return a;
    if (index == 1) return b;
    return {};
  };
  std::string_view v;
  switch (kind) {
    case LXN_MONTH:
      v = pick(l->months);
      break;
    case LXN_MONABBR:
      v = pick(l->monabbr);
      break;
    case LXN_DAY:
      v = pick(l->days);
      break;
    case LXN_DAYABBR:
      v = pick(l->dayabbr);
      break;
    case LXN_MERIDIAN:
      v = pair(l->am, l->pm);
      break;
    case LXN_MERIDIANDOT:
      v = pair(l->amdot, l->pmdot);
      break;
    case LXN_ERA:
      v = pair(l->ad, l->bc);
      break;
    case LXN_ERADOT:
      v = pair(l->addot, l->bcdot);
      break;
    default:
      // An unknown kind returns 0 with the buffer already emptied.
      return 0;
  }
  return putText(h, v, buf, size);
}
