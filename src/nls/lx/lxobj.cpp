// Language definition objects: the writer the definition compiler uses and the
// reader the loader uses, side by side so that they cannot drift apart. The reader
// meets files from disk, which may be cut short or damaged, so every length in an
// object is checked against the bytes before it is used, a field of the wrong size
// or an unknown tag refuses the whole object, and a field the object must have is
// required explicitly: a damaged file is refused rather than read with an empty
// month name or a missing table.
#include "nls/lx/lxobj.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/kgd/kgd.h"

namespace lxo {
namespace {

constexpr std::uint8_t kMagic[4] = {'R', 'D', 'N', 'L'};
// put_header fills the unused part of this field with zeros.
constexpr std::size_t kNameField = 32;  // header bytes 20..51

// The body grows field by field, so these append where kgdwr writes in place.
void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  // The vector grows first, then the value is written into its last bytes, in the order that
  // kgdget16 reads back.
  o.resize(o.size() + 2);
  kgdput16(o.data() + o.size() - 2, v);
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.resize(o.size() + 4);
  kgdput32(o.data() + o.size() - 4, v);
}

// Builds one object: the header is patched with the size and field count at the end.
class Writer {
 public:
  // size and nfields are set as the body is built and finished; the header is not written until
  // finish.
  Writer(std::uint16_t type, std::uint16_t id, const std::string& name) {
    h_.type = type;
    h_.id = id;
    h_.name = name;
  }
  // Text is stored without a terminator; its length is carried by the field frame.
  void text(std::uint16_t tag, const std::string& s) {
    raw(tag, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void u8(std::uint16_t tag, std::uint8_t v) { raw(tag, &v, 1); }
  void u16(std::uint16_t tag, std::uint16_t v) {
    std::uint8_t b[2];
    kgdput16(b, v);
    raw(tag, b, 2);
  }
  // Each field is a 16-bit tag, a 16-bit length and the bytes. Text "ab" under tag 1 takes 6
  // bytes.
  void raw(std::uint16_t tag, const std::uint8_t* p, std::size_t n) {
    // A longer value cannot be framed; the compiler checks lengths before it gets here.
    if (n > 0xFFFF) n = 0xFFFF;
    put16(body_, tag);
    put16(body_, static_cast<std::uint16_t>(n));
    body_.insert(body_.end(), p, p + n);
    ++h_.nfields;
  }
  // The header goes in front of the body. size counts both, as Reader::open checks against the
  // buffer length.
  std::vector<std::uint8_t> finish() {
    h_.size = static_cast<std::uint32_t>(kHeaderSize + body_.size());
    std::vector<std::uint8_t> out;
    put_header(out, h_);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

 private:
  Header h_;
  std::vector<std::uint8_t> body_;
};

// Walks the fields of an object after checking its header. Every read is
// bounded by the declared field length, which is bounded by the object.
class Reader {
 public:
  Err open(std::span<const std::uint8_t> in, std::uint16_t type) {
    Err e = get_header(in, h_);
    if (e != kOk) return e;
    if (h_.type != type) return kBadField;
    // The declared size must equal the buffer exactly, so both a cut file and trailing bytes are
    // refused.
    if (h_.size != in.size()) return kBadSize;
    r_ = kgdrd(in);
    r_.at(kHeaderSize);
    return kOk;
  }
  const Header& header() const { return h_; }
  // Next field; false at the end. A field running past the object sets err.
  bool next(std::uint16_t& tag, std::span<const std::uint8_t>& val) {
    // Once err_ is set, further calls return false instead of reading bytes that may be
    // misaligned.
    if (r_.left() == 0 || err_ != kOk) return false;
    std::uint16_t n = 0;
    if (!r_.u16(tag) || !r_.u16(n) || !r_.bytes(n, val)) {
      err_ = kShort;
      return false;
    }
    ++count_;
    return true;
  }
  // Call this after next returns false; it tells a clean end from an error. A field count that
  // differs from the header's gives kBadSize.
  Err done() const {
    if (err_ != kOk) return err_;
    return count_ == h_.nfields ? kOk : kBadSize;
  }

 private:
  Header h_;
  kgdrd r_;
  Err err_ = kOk;
  std::uint32_t count_ = 0;
};

// The bytes are copied as they are; they are not checked as text and may contain zeros.
std::string str(std::span<const std::uint8_t> v) {
  return {v.begin(), v.end()};
}

// Sizes must match exactly, so a field of the wrong width is refused.
bool u8of(std::span<const std::uint8_t> v, std::uint8_t& out) {
  if (v.size() != 1) return false;
  out = v[0];
  return true;
}
bool u16of(std::span<const std::uint8_t> v, std::uint16_t& out) {
  if (v.size() != 2) return false;
  out = kgdget16(v.data());
  return true;
}

// Tag numbers are the file format, so reordering these changes the files. get_language needs all
// of them to fall between 1 and 15.
enum LangTag : std::uint16_t {
  kLgCode = 1,
  kLgDateFmt,
  kLgTerr,
  kLgMonth,
  kLgMonAbbr,
  kLgDay,
  kLgDayAbbr,
  kLgAm,
  kLgPm,
  kLgAmDot,
  kLgPmDot,
  kLgAd,
  kLgBc,
  kLgAdDot,
  kLgBcDot,
};
// Tag numbers are the file format; kTrFirstDay is the one tag stored as a single byte.
enum TerrTag : std::uint16_t {
  kTrCurrency = 1,
  kTrIsoCur,
  kTrNumChars,
  kTrMonChars,
  kTrListSep,
  kTrDebit,
  kTrCredit,
  kTrCalendar,
  kTrUnionCur,
  kTrTimeFmt,
  kTrTsFmt,
  kTrTimeTzFmt,
  kTrTsTzFmt,
  kTrFirstDay,
};
// Tag numbers are the file format; kCsTable appears only for table sets.
enum CsTag : std::uint16_t { kCsMaxBytes = 1, kCsFixWidth, kCsFlags, kCsForm, kCsTable };
enum ClTag : std::uint16_t { kClRange = 1 };
// get_boot requires the three default tags, which are bits 2 to 4.
enum BootTag : std::uint16_t { kBtEntry = 1, kBtDefLang, kBtDefTerr, kBtDefCs };

// The size is 4 for from, 4 for to, 2 for flags, 1 for alternate and 4 for delta, as put_classes
// writes them.
constexpr std::size_t kRangeSize = 15;

}  // namespace

// The layout is magic, version, type, id, size, nfields, then the name field. Resizing relative to
// base pads with zeros and lets the header be appended to a vector that is not empty.
void put_header(std::vector<std::uint8_t>& out, const Header& h) {
  std::size_t base = out.size();
  out.insert(out.end(), kMagic, kMagic + 4);
  put32(out, h.version);
  put16(out, h.type);
  put16(out, h.id);
  put32(out, h.size);
  put32(out, h.nfields);
  // A longer name is cut so that at least one zero byte always ends it.
  std::size_t n = h.name.size() < kNameMax ? h.name.size() : kNameMax;
  out.insert(out.end(), h.name.begin(), h.name.begin() + static_cast<std::ptrdiff_t>(n));
  out.resize(base + kHeaderSize, 0);
}

// Reads at fixed offsets are in range because the size check at the top comes first. The declared
// size is only checked here against the header length; Reader::open compares it with the buffer.
Err get_header(std::span<const std::uint8_t> in, Header& h) {
  if (in.size() < kHeaderSize) return kShort;
  if (std::memcmp(in.data(), kMagic, 4) != 0) return kBadMagic;
  kgdrd r(in);
  r.at(sizeof kMagic).u32(h.version);
  if (h.version < kVersionMin) return kTooOld;
  r.u16(h.type);
  r.u16(h.id);
  r.u32(h.size);
  r.u32(h.nfields);
  if (h.size < kHeaderSize) return kBadSize;
  std::span<const std::uint8_t> name;
  r.bytes(kNameField, name);
  // put_header always leaves a zero, but a name may fill the field in a file made elsewhere.
  h.name.assign(name.begin(), std::find(name.begin(), name.end(), 0));
  return kOk;
}

// One digit for the type and four hex digits for the id: type 2, id 0x1F gives "lx2001f.nlb".
std::string file_name(std::uint16_t type, std::uint16_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "lx%u%04x.nlb", static_cast<unsigned>(type % 10),
                static_cast<unsigned>(id));
  return buf;
}

std::vector<std::uint8_t> put_language(const Language& v) {
  Writer w(kLanguage, v.id, v.name);
  w.text(kLgCode, v.msgcode);
  w.text(kLgDateFmt, v.datefmt);
  w.u16(kLgTerr, v.territory);
  // Each name is its own field, in order, and the reader collects them in the same order.
  for (auto& s : v.months) w.text(kLgMonth, s);
  for (auto& s : v.monabbr) w.text(kLgMonAbbr, s);
  for (auto& s : v.days) w.text(kLgDay, s);
  for (auto& s : v.dayabbr) w.text(kLgDayAbbr, s);
  w.text(kLgAm, v.am);
  w.text(kLgPm, v.pm);
  w.text(kLgAmDot, v.amdot);
  w.text(kLgPmDot, v.pmdot);
  w.text(kLgAd, v.ad);
  w.text(kLgBc, v.bc);
  w.text(kLgAdDot, v.addot);
  w.text(kLgBcDot, v.bcdot);
  return w.finish();
}

Err get_language(std::span<const std::uint8_t> in, Language& v) {
  Reader r;
  if (Err e = r.open(in, kLanguage); e != kOk) return e;
  // Resetting v keeps values from an earlier object from surviving into this one.
  v = Language{};
  v.id = r.header().id;
  v.name = r.header().name;
  unsigned seen = 0;
  std::uint16_t tag;
  std::span<const std::uint8_t> val;
  while (r.next(tag, val)) {
    // Every tag sets its own bit. A repeated single field keeps the last value.
    if (tag >= 1 && tag < 16) seen |= 1u << tag;
    switch (tag) {
      case kLgCode:
        v.msgcode = str(val);
        break;
      case kLgDateFmt:
        v.datefmt = str(val);
        break;
      case kLgTerr:
        if (!u16of(val, v.territory)) return kBadField;
        break;
      case kLgMonth:
        v.months.push_back(str(val));
        break;
      case kLgMonAbbr:
        v.monabbr.push_back(str(val));
        break;
      case kLgDay:
        v.days.push_back(str(val));
        break;
      case kLgDayAbbr:
        v.dayabbr.push_back(str(val));
        break;
      case kLgAm:
        v.am = str(val);
        break;
      case kLgPm:
        v.pm = str(val);
        break;
      case kLgAmDot:
        v.amdot = str(val);
        break;
      case kLgPmDot:
        v.pmdot = str(val);
        break;
      case kLgAd:
        v.ad = str(val);
        break;
      case kLgBc:
        v.bc = str(val);
        break;
      case kLgAdDot:
        v.addot = str(val);
        break;
      case kLgBcDot:
        v.bcdot = str(val);
        break;
      default:
        return kBadField;
    }
  }
  if (Err e = r.done(); e != kOk) return e;
  // 0xFFFE is bits 1 to 15, so every tag must appear at least once.
  if (seen != 0xFFFEu) return kMissing;
  // There must be exactly twelve month names and seven day names, full and short.
  if (v.months.size() != 12 || v.monabbr.size() != 12 || v.days.size() != 7 ||
      v.dayabbr.size() != 7)
    return kBadField;
  return kOk;
}

std::vector<std::uint8_t> put_territory(const Territory& v) {
  Writer w(kTerritory, v.id, v.name);
  w.text(kTrCurrency, v.currency);
  w.text(kTrIsoCur, v.isocurrency);
  w.text(kTrNumChars, v.numchars);
  w.text(kTrMonChars, v.monchars);
  w.text(kTrListSep, v.listsep);
  w.text(kTrDebit, v.debit);
  w.text(kTrCredit, v.credit);
  w.text(kTrCalendar, v.calendar);
  w.text(kTrUnionCur, v.unioncur);
  w.text(kTrTimeFmt, v.timefmt);
  w.text(kTrTsFmt, v.tsfmt);
  w.text(kTrTimeTzFmt, v.timetzfmt);
  w.text(kTrTsTzFmt, v.tstzfmt);
  w.u8(kTrFirstDay, v.firstday);
  return w.finish();
}

Err get_territory(std::span<const std::uint8_t> in, Territory& v) {
  Reader r;
  if (Err e = r.open(in, kTerritory); e != kOk) return e;
  v = Territory{};
  v.id = r.header().id;
  v.name = r.header().name;
  // Only these two fields are required; the others stay empty when absent.
  bool numchars = false, firstday = false;
  std::uint16_t tag;
  std::span<const std::uint8_t> val;
  while (r.next(tag, val)) {
    switch (tag) {
      case kTrCurrency:
        v.currency = str(val);
        break;
      case kTrIsoCur:
        v.isocurrency = str(val);
        break;
      case kTrNumChars:
        v.numchars = str(val);
        numchars = true;
        break;
      case kTrMonChars:
        v.monchars = str(val);
        break;
      case kTrListSep:
        v.listsep = str(val);
        break;
      case kTrDebit:
        v.debit = str(val);
        break;
      case kTrCredit:
        v.credit = str(val);
        break;
      case kTrCalendar:
        v.calendar = str(val);
        break;
      case kTrUnionCur:
        v.unioncur = str(val);
        break;
      case kTrTimeFmt:
        v.timefmt = str(val);
        break;
      case kTrTsFmt:
        v.tsfmt = str(val);
        break;
      case kTrTimeTzFmt:
        v.timetzfmt = str(val);
        break;
      case kTrTsTzFmt:
        v.tstzfmt = str(val);
        break;
      case kTrFirstDay:
        if (!u8of(val, v.firstday) || v.firstday < 1 || v.firstday > 7) return kBadField;
        firstday = true;
        break;
      default:
        return kBadField;
    }
  }
  if (Err e = r.done(); e != kOk) return e;
  if (!numchars || !firstday) return kMissing;
  // numchars must be exactly two bytes long.
  if (v.numchars.size() != 2) return kBadField;
  return kOk;
}

std::vector<std::uint8_t> put_charset(const Charset& v) {
  Writer w(kCharset, v.id, v.name);
  w.u8(kCsMaxBytes, v.maxbytes);
  w.u8(kCsFixWidth, v.fixwidth);
  w.u16(kCsFlags, v.flags);
  w.u8(kCsForm, v.form);
  // Only table sets carry a table: 256 entries of 4 bytes, 1024 bytes in all, well under the
  // 0xFFFF field limit.
  if (v.form == kTable) {
    std::vector<std::uint8_t> t;
    for (std::uint32_t cp : v.table) put32(t, cp);
    w.raw(kCsTable, t.data(), t.size());
  }
  return w.finish();
}

Err get_charset(std::span<const std::uint8_t> in, Charset& v) {
  Reader r;
  if (Err e = r.open(in, kCharset); e != kOk) return e;
  v = Charset{};
  v.id = r.header().id;
  v.name = r.header().name;
  bool form = false;
  std::uint16_t tag;
  std::span<const std::uint8_t> val;
  while (r.next(tag, val)) {
    switch (tag) {
      case kCsMaxBytes:
        if (!u8of(val, v.maxbytes) || v.maxbytes < 1 || v.maxbytes > 4) return kBadField;
        break;
      case kCsFixWidth:
        if (!u8of(val, v.fixwidth) || v.fixwidth > 4) return kBadField;
        break;
      case kCsFlags:
        if (!u16of(val, v.flags)) return kBadField;
        break;
      case kCsForm:
        // kUtf16Le is the highest form accepted.
        if (!u8of(val, v.form) || v.form > kUtf16Le) return kBadField;
        form = true;
        break;
      case kCsTable:
        if (val.size() != 256 * 4) return kBadField;
        v.table.clear();
        for (std::size_t i = 0; i < 256; ++i) v.table.push_back(kgdget32(val.data() + 4 * i));
        break;
      default:
        return kBadField;
    }
  }
  if (Err e = r.done(); e != kOk) return e;
  if (!form) return kMissing;
  // A table set must have all 256 entries and a width of 1, since decode reads one byte per
  // character.
  if (v.form == kTable && (v.table.size() != 256 || v.maxbytes != 1)) return kMissing;
  return kOk;
}

std::vector<std::uint8_t> put_classes(const Classes& v) {
  Writer w(kClass, 0, "CLASSES");
  for (const ClassRange& c : v.ranges) {
    std::vector<std::uint8_t> b;
    put32(b, c.from);
    put32(b, c.to);
    put16(b, c.flags);
    b.push_back(c.alternate);
    // delta is stored as its unsigned 32-bit bit pattern and read back as signed.
    put32(b, static_cast<std::uint32_t>(c.delta));
    w.raw(kClRange, b.data(), b.size());
  }
  return w.finish();
}

Err get_classes(std::span<const std::uint8_t> in, Classes& v) {
  Reader r;
  if (Err e = r.open(in, kClass); e != kOk) return e;
  v = Classes{};
  std::uint16_t tag;
  std::span<const std::uint8_t> val;
  while (r.next(tag, val)) {
    if (tag != kClRange || val.size() != kRangeSize) return kBadField;
    ClassRange c;
    kgdrd f(val);
    std::uint32_t delta = 0;
    f.u32(c.from);
    f.u32(c.to);
    f.u16(c.flags);
    f.u8(c.alternate);
    f.u32(delta);
    c.delta = static_cast<std::int32_t>(delta);
    // Lookups binary-search the ranges, so they must be ordered and disjoint.
    if (c.from > c.to || c.to > 0x10FFFF) return kBadField;
    // Each range must start after the previous one ends: [41,5A] followed by [5A,60] is refused.
    if (!v.ranges.empty() && v.ranges.back().to >= c.from) return kBadField;
    v.ranges.push_back(c);
  }
  return r.done();
}

std::vector<std::uint8_t> put_boot(const Boot& v) {
  Writer w(kBoot, 0, "BOOT");
  w.u16(kBtDefLang, v.deflang);
  w.u16(kBtDefTerr, v.defterr);
  w.u16(kBtDefCs, v.defcs);
  // Each entry is 1 byte of type, 2 of id, 4 of size, then the name.
  for (const BootEntry& e : v.entries) {
    std::vector<std::uint8_t> b;
    b.push_back(e.type);
    put16(b, e.id);
    put32(b, e.size);
    b.insert(b.end(), e.name.begin(), e.name.end());
    w.raw(kBtEntry, b.data(), b.size());
  }
  return w.finish();
}

Err get_boot(std::span<const std::uint8_t> in, Boot& v) {
  Reader r;
  if (Err e = r.open(in, kBoot); e != kOk) return e;
  v = Boot{};
  unsigned seen = 0;
  std::uint16_t tag;
  std::span<const std::uint8_t> val;
  while (r.next(tag, val)) {
    switch (tag) {
      case kBtEntry: {
        // 8 is the 7 fixed bytes plus at least one name byte, and the upper bound allows at most
        // kNameMax name bytes.
        if (val.size() < 8 || val.size() > 7 + kNameMax) return kBadField;
        BootEntry e;
        kgdrd f(val);
        std::span<const std::uint8_t> name;
        f.u8(e.type);
        f.u16(e.id);
        f.u32(e.size);
        f.bytes(f.left(), name);
        e.name.assign(name.begin(), name.end());
        v.entries.push_back(std::move(e));
        break;
      }
      case kBtDefLang:
      case kBtDefTerr:
      case kBtDefCs: {
        std::uint16_t id;
        if (!u16of(val, id)) return kBadField;
        (tag == kBtDefLang ? v.deflang : tag == kBtDefTerr ? v.defterr : v.defcs) = id;
        seen |= 1u << tag;
        break;
      }
      default:
        return kBadField;
    }
  }
  if (Err e = r.done(); e != kOk) return e;
  // 0x1C is bits 2, 3 and 4: all three defaults are required, while entries are optional.
  if (seen != 0x1Cu) return kMissing;
  return kOk;
}

}  // namespace lxo
