// Date format models: the element table, compiling a model into a byte
// program, parsing text with it and printing a date with it; and the date
// context set-up that compiles the handle's default model.
//
// Compiled program, a sequence of:
//   element:  code (1..44), attribute byte (LDX_ATTR_* below)
//   literal:  0xFF, length n (1..255), n bytes of text
#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "nls/ldx/ldxint.h"

using namespace ldxi;

namespace {

struct Elem {
  const char* kw;
  std::uint8_t len;
  std::uint8_t code;
};

// The keywords in ASCII order; ldxfdi gives the first entry of each initial. A
// model is read by longest match among the entries of one initial, so "HH24"
// wins over "HH" and "MONTH" over "MON" and "MM" without a lookahead rule; that
// only holds while the entries of an initial stay together, hence the order.
// Several keywords share a code: HH and HH12 are one element, and of AD/BC and
// AM/PM the date decides which is printed, whichever of the pair was written.
constexpr Elem ldxfda[49] = {
    {"A.D.", 4, 37},  {"A.M.", 4, 35}, {"AD", 2, 36},    {"AM", 2, 34},     {"B.C.", 4, 37},
    {"BC", 2, 36},    {"CC", 2, 1},    {"D", 1, 21},     {"DAY", 3, 32},    {"DD", 2, 22},
    {"DDD", 3, 23},   {"DY", 2, 33},   {"E", 1, 43},     {"EE", 2, 44},     {"FM", 2, 39},
    {"FX", 2, 42},    {"HH", 2, 25},   {"HH12", 4, 25},  {"HH24", 4, 24},   {"I", 1, 3},
    {"IW", 2, 18},    {"IY", 2, 5},    {"IYY", 3, 7},    {"IYYY", 4, 9},    {"J", 1, 29},
    {"MI", 2, 26},    {"MM", 2, 17},   {"MON", 3, 31},   {"MONTH", 5, 30},  {"P.M.", 4, 35},
    {"PM", 2, 34},    {"Q", 1, 16},    {"RM", 2, 38},    {"RR", 2, 40},     {"RRRR", 4, 41},
    {"SCC", 3, 2},    {"SS", 2, 27},   {"SSSSS", 5, 28}, {"SY,YYY", 6, 13}, {"SYEAR", 5, 15},
    {"SYYYY", 5, 12}, {"W", 1, 20},    {"WW", 2, 19},    {"Y", 1, 4},       {"Y,YYY", 5, 11},
    {"YEAR", 4, 14},  {"YY", 2, 6},    {"YYY", 3, 8},    {"YYYY", 4, 10},
};

constexpr auto ldxfdi = [] {
  std::array<int, 26> idx{};
  idx.fill(-1);
  for (int i = 48; i >= 0; --i) idx[static_cast<std::size_t>(ldxfda[i].kw[0] - 'A')] = i;
  return idx;
}();

enum Code : int {
  kCC = 1,
  kSCC,
  kI,
  kY,
  kIY,
  kYY,
  kIYY,
  kYYY,
  kIYYY,
  kYYYY,
  kYcYYY,
  kSYYYY,
  kSYcYYY,
  kYEAR,
  kSYEAR,
  kQ,
  kMM,
  kIW,
  kWW,
  kW,
  kD,
  kDD,
  kDDD,
  kHH24,
  kHH,
  kMI,
  kSS,
  kSSSSS,
  kJ,
  kMONTH,
  kMON,
  kDAY,
  kDY,
  kAM,
  kAMdot,
  kAD,
  kADdot,
  kRM,
  kFM,
  kRR,
  kRRRR,
  kFX,
  kE,
  kEE,
  kCodeMax = kEE
};

// Digits of each numeric element (0: not numeric). The same width pads a
// printed number with zeros, caps how many digits a parsed number may take,
// and is the exact count FX asks for; the three must agree, so one table.
constexpr std::uint8_t kWidth[kCodeMax + 1] = {
    0, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4, 4, 0, 0,  // 0..15
    1, 2, 2, 2, 1, 1, 2, 3, 2, 2, 2, 2, 5, 7,        // 16..29
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0, 0, 0};    // 30..44

// Elements that describe a date but cannot rebuild one (a century, an ISO year,
// a week, a quarter, a year in words): an input model that holds them could
// parse text whose date it never fixes, so it is refused when compiled.
bool outputOnly(int c) {
  switch (c) {
    case kCC:
    case kSCC:
    case kI:
    case kIY:
    case kIYY:
    case kIYYY:
    case kYEAR:
    case kSYEAR:
    case kQ:
    case kIW:
    case kWW:
    case kW:
      return true;
    default:
      return false;
  }
}

// ldxpmxa: at most one element of each group in an input model. Two elements
// of a group would set the same field twice or contradict each other (HH24
// with a meridian, a signed year with an era), leaving open which one counts;
// each group has its own number so the caller learns which pair clashed.
struct Group {
  int err;
  std::initializer_list<int> codes;
};
const Group ldxpmxa[] = {
    {1811, {kDDD, kJ}},
    {1812, {kY, kYY, kYYY, kYYYY, kSYYYY, kYcYYY, kSYcYYY}},
    {1813, {kHH, kHH24}},
    {1814, {kAM, kAMdot}},
    {1815, {kAD, kADdot}},
    {1816, {kMONTH, kMON, kMM, kRM}},
    {1817, {kDAY, kDY, kD}},
    {1818, {kAM, kAMdot, kHH24}},
    {1819, {kSYYYY, kSYcYYY, kAD, kADdot}},
};

enum : std::uint8_t {
  kCaseUpper = 0,
  kCaseInit = 1,
  kCaseLower = 2,
  kCaseMask = 3,
  kAttrTh = 4,
  kAttrSp = 8,
  kAttrSufLower = 16,
};
// 0xFF is above every element code, so one byte tells a literal from an element.
constexpr unsigned char kLiteral = 0xFF;
// Longest quoted text in a model (ARD-01800 beyond it); the compiled form splits
// longer unquoted runs into pieces of 255, the most one length byte holds.
constexpr std::size_t kMaxQuoted = 210;

// Keywords and suffixes are ASCII; the C library's classes would follow the
// process locale and could take a byte of a multibyte character for a letter.
char up(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
bool isAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isLower(unsigned char c) {
  return c >= 'a' && c <= 'z';
}
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool matchUpper(const char* s, std::size_t n, const char* kw, std::size_t len) {
  if (len > n) return false;
  for (std::size_t i = 0; i < len; ++i)
    if (up(s[i]) != kw[i]) return false;
  return true;
}

bool is16(const lxhnd* h) {
  int st;
  long id = lxhninfo(h, LXI_CSID, &st);
  return st == LXE_OK && (id == LXCS_UTF16 || id == LXCS_AL16UTF16LE);
}

// Work on UTF-8 when the handle's set is a 16-bit form: this code scans bytes.
struct Work {
  lxhnd h;
  bool conv = false;
  explicit Work(const lxhnd* src) : h(*src) {
    if (is16(src)) {
      conv = true;
      lxhnmod(&h, LXI_CSID, LXCS_AL32UTF8);
    }
  }
  std::string in(const char* s, std::size_t len, const lxhnd* src) const {
    if (len == LX_NTS) {
      const lxcsd* cs = lxhcs(src);
      lxmcur c;
      lxmopenc(&c, s, LX_NTS, cs);
      len = static_cast<std::size_t>(c.end - reinterpret_cast<const unsigned char*>(s));
    }
    if (!conv) return std::string(s, len);
    std::string out(len * 2 + 8, '\0');
    out.resize(lxgcnv(out.data(), lxhcs(&h), out.size(), s, lxhcs(src), len));
    return out;
  }
};

// Compiles a model (in UTF-8 or a single-byte set) into `size` bytes at out;
// w receives the length. An input model is checked here, once, rather than on
// every parse: repeated and output-only elements, clashing groups.
void compile(const char* fmt, std::size_t n, unsigned char* out, std::size_t size, bool input,
             std::size_t& w) {
  unsigned counts[kCodeMax + 1] = {};
  w = 0;
  auto emit = [&](const void* p, std::size_t k) {
    if (w + k > size) fail(kFmtTooLong);
    std::memcpy(out + w, p, k);
    w += k;
  };
  auto literal = [&](const char* p, std::size_t k) {
    while (k > 0) {
      std::size_t part = std::min<std::size_t>(k, 255);
      unsigned char head[2] = {kLiteral, static_cast<unsigned char>(part)};
      emit(head, 2);
      emit(p, part);
      p += part;
      k -= part;
    }
  };
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(fmt[i]);
    if (c == '"') {
      const char* end = static_cast<const char*>(std::memchr(fmt + i + 1, '"', n - i - 1));
      if (!end) fail(kBadFormat);
      std::size_t k = static_cast<std::size_t>(end - (fmt + i + 1));
      if (k > kMaxQuoted) fail(kLitTooLong);
      literal(fmt + i + 1, k);
      i += k + 2;
    } else if (isAlpha(c)) {
      int first = ldxfdi[static_cast<std::size_t>(up(static_cast<char>(c)) - 'A')];
      if (first < 0) fail(kBadFormat);
      const Elem* best = nullptr;
      for (int e = first; e < 49 && ldxfda[e].kw[0] == up(static_cast<char>(c)); ++e)
        if (matchUpper(fmt + i, n - i, ldxfda[e].kw, ldxfda[e].len) &&
            (!best || ldxfda[e].len > best->len))
          best = &ldxfda[e];
      if (!best) fail(kBadFormat);
      std::uint8_t attr = kCaseUpper;
      if (isLower(c))
        attr = kCaseLower;
      else if (best->len > 1 && isAlpha(static_cast<unsigned char>(best->kw[1])) &&
               isLower(static_cast<unsigned char>(fmt[i + 1])))
        attr = kCaseInit;
      i += best->len;
      int code = best->code;
      // Only numbers take TH and SP. SPTH and THSP are tried before SP and TH:
      // read as SP, the "TH" left over would be taken for an element and
      // refused, as no keyword starts with T.
      if (kWidth[code] || code == kYcYYY || code == kSYcYYY) {
        static const struct {
          const char* s;
          std::uint8_t bits;
        } ldxfdx[] = {{"SPTH", kAttrSp | kAttrTh},
                      {"THSP", kAttrSp | kAttrTh},
                      {"SP", kAttrSp},
                      {"TH", kAttrTh}};
        for (const auto& sfx : ldxfdx) {
          std::size_t k = std::strlen(sfx.s);
          if (matchUpper(fmt + i, n - i, sfx.s, k)) {
            attr |= sfx.bits;
            if (isLower(static_cast<unsigned char>(fmt[i]))) attr |= kAttrSufLower;
            i += k;
            break;
          }
        }
      }
      // FM and FX are switches that a model may flip on and off again.
      if (input) {
        if (++counts[code] > 1 && code != kFM && code != kFX) fail(kDupCode);
        if (outputOnly(code) || (attr & kAttrSp)) fail(kBadInputCode);
      } else {
        ++counts[code];
      }
      unsigned char el[2] = {static_cast<unsigned char>(code), attr};
      emit(el, 2);
    } else if (c >= 0x80 || isDigit(c)) {
      // Unquoted digits and non-ASCII text would be ambiguous with the fields
      // around them when parsing; they must be quoted.
      fail(kBadFormat);
    } else {
      std::size_t j = i;
      while (j < n && !isAlpha(static_cast<unsigned char>(fmt[j])) &&
             !isDigit(static_cast<unsigned char>(fmt[j])) && fmt[j] != '"' &&
             static_cast<unsigned char>(fmt[j]) < 0x80)
        ++j;
      literal(fmt + i, j - i);
      i = j;
    }
  }
  if (input) {
    for (const Group& g : ldxpmxa) {
      unsigned k = 0;
      for (int code : g.codes) k += counts[code] ? 1 : 0;
      if (k > 1) fail(g.err);
    }
  }
}

int compileEntry(ldxctx* ctx, const char* fmt, std::size_t len, unsigned char* out,
                 std::size_t size, unsigned opt, bool input) {
  return guard(ctx, opt, [&] {
    if (!ctx->hnd) fail(kInternal);
    Work wk(ctx->hnd);
    std::string f = wk.in(fmt, len, ctx->hnd);
    std::size_t w;
    compile(f.data(), f.size(), out, size, input, w);
    return static_cast<int>(w);
  });
}

// ---- names from the language handle -------------------------------------------------

std::string name(const lxhnd* h, int kind, int index) {
  char buf[128];
  std::size_t n = lxhdname(h, kind, index, buf, sizeof buf);
  return std::string(buf, n);
}

std::string withCase(const lxhnd* h, const std::string& s, int cs) {
  if (cs == kCaseUpper) return s;
  std::string out(s.size() * 2 + 8, '\0');
  out.resize(lxsCnvCase(out.data(), out.size(), s.data(), s.size(),
                        cs == kCaseLower ? LXS_LOWER : LXS_INITCAP, h));
  return out;
}

// Padding counts characters, not bytes: a name with accented letters in a
// multibyte set must line up with the others on screen.
std::size_t chars(const lxhnd* h, const std::string& s) {
  return lxsCntChar(s.data(), s.size(), h);
}

// ---- spelled numbers (English) --------------------------------------------------------
// Spelled forms are English whatever the date language: the language data holds
// month and day names, not number words.

const char* const kOnes[] = {"ZERO",    "ONE",     "TWO",       "THREE",    "FOUR",
                             "FIVE",    "SIX",     "SEVEN",     "EIGHT",    "NINE",
                             "TEN",     "ELEVEN",  "TWELVE",    "THIRTEEN", "FOURTEEN",
                             "FIFTEEN", "SIXTEEN", "SEVENTEEN", "EIGHTEEN", "NINETEEN"};
const char* const kTens[] = {"",      "",      "TWENTY",  "THIRTY", "FORTY",
                             "FIFTY", "SIXTY", "SEVENTY", "EIGHTY", "NINETY"};

std::string spell(long v) {
  if (v < 20) return kOnes[v];
  if (v < 100) return std::string(kTens[v / 10]) + (v % 10 ? std::string("-") + kOnes[v % 10] : "");
  if (v < 1000)
    return spell(v / 100) + " HUNDRED" + (v % 100 ? " " + spell(v % 100) : std::string());
  if (v < 1000000)
    return spell(v / 1000) + " THOUSAND" + (v % 1000 ? " " + spell(v % 1000) : std::string());
  return spell(v / 1000000) + " MILLION" + (v % 1000000 ? " " + spell(v % 1000000) : std::string());
}

std::string ordinalWords(const std::string& s) {
  std::size_t cut = s.find_last_of(" -");
  std::string head = cut == std::string::npos ? "" : s.substr(0, cut + 1);
  std::string last = cut == std::string::npos ? s : s.substr(cut + 1);
  static const struct {
    const char *from, *to;
  } kIrregular[] = {{"ONE", "FIRST"},    {"TWO", "SECOND"}, {"THREE", "THIRD"},   {"FIVE", "FIFTH"},
                    {"EIGHT", "EIGHTH"}, {"NINE", "NINTH"}, {"TWELVE", "TWELFTH"}};
  for (const auto& r : kIrregular)
    if (last == r.from) return head + r.to;
  if (last.back() == 'Y') return head + last.substr(0, last.size() - 1) + "IETH";
  return head + last + "TH";
}

const char* ordinalSuffix(long v) {
  long t = v % 100;
  if (t >= 11 && t <= 13) return "TH";
  switch (v % 10) {
    case 1:
      return "ST";
    case 2:
      return "ND";
    case 3:
      return "RD";
    default:
      return "TH";
  }
}

// A year the way it is read aloud: "NINETEEN NINETY-NINE", "TWO THOUSAND FIVE".
std::string spellYear(long y) {
  if (y < 100) return spell(y);
  long hi = y / 100, lo = y % 100;
  if (hi % 10 == 0 && lo < 10) return spell(y);
  if (lo == 0) return spell(hi) + " HUNDRED";
  return spell(hi) + " " + (lo < 10 ? "OH-" + spell(lo) : spell(lo));
}

// The spelled words and Roman numerals are ASCII, so a plain ASCII case change
// is exact for them and needs no language handle.
void lowerAscii(std::string& s, int cs) {
  bool start = true;
  for (char& c : s) {
    bool alpha = isAlpha(static_cast<unsigned char>(c));
    if (cs == kCaseLower || (cs == kCaseInit && !start)) c = alpha && !isLower(c) ? c + 32 : c;
    start = !alpha;
  }
}

// ---- printing -------------------------------------------------------------------------

struct IsoWeek {
  int year, week;
};
// The ISO week belongs to the year of its Thursday; that is why IW and the IY
// family can differ from the calendar year around New Year.
IsoWeek isoWeek(long jd) {
  int isodow = dowIndex(jd);
  if (isodow == 0) isodow = 7;
  long thu = jd - (isodow - 1) + 3;
  int y, m, d;
  fromJd(thu, y, m, d);
  return {y, (dayOfYear(y, m, d) - 1) / 7 + 1};
}

const char* const kRoman[] = {"I",   "II",   "III", "IV", "V",  "VI",
                              "VII", "VIII", "IX",  "X",  "XI", "XII"};

// Where printing finds what the language says: the names in the case and
// padding an element asks for, the group separator of Y,YYY and the first day
// of the week of D. The one-shot printer asks the handle as it goes; a compiled
// output form (ldxofm) answers from what it rendered once. Both feed the one
// printer below, so an element means the same whichever way it is printed.
class HandleNames {
 public:
  explicit HandleNames(const lxhnd* h) : h_(h) {
    char nc[8];
    int st;
    lxhlinfo(h, LXI_NUMCHARS, nc, sizeof nc, &st);
    group_ = std::strlen(nc) == 2 ? nc[1] : ',';
  }
  // Month and day names blank-padded (pad) to the longest name of their kind.
  std::string_view get(int kind, int index, int cs, bool pad) {
    buf_ = withCase(h_, name(h_, kind, index), cs);
    if (pad) {
      std::size_t widest = 0;
      const int count = kind == LXN_MONTH || kind == LXN_MONABBR ? 12 : 7;
      for (int k = 0; k < count; ++k) widest = std::max(widest, chars(h_, name(h_, kind, k)));
      std::size_t have = chars(h_, buf_);
      if (have < widest) buf_.append(widest - have, ' ');
    }
    return buf_;
  }
  char group() const { return group_; }
  int dow(long jd) const { return dowFrom(h_, jd); }

 private:
  const lxhnd* h_;
  char group_;
  std::string buf_;
};

// Output with a bound: what does not fit is counted, not written, so that the
// error of an element further on still wins over the length, as it would if the
// text were built whole first.
class BoundOut {
 public:
  BoundOut(char* buf, std::size_t size) : buf_(buf), size_(size) {}
  void add(const char* p, std::size_t n) {
    if (n <= size_ - std::min(len_, size_)) std::memcpy(buf_ + len_, p, n);
    len_ += n;
  }
  void add(std::string_view s) { add(s.data(), s.size()); }
  std::size_t size() const { return len_; }
  bool over() const { return len_ > size_; }

 private:
  char* buf_;
  std::size_t size_;
  std::size_t len_ = 0;
};

class StringOut {
 public:
  explicit StringOut(std::string& s) : s_(s) {}
  void add(const char* p, std::size_t n) { s_.append(p, n); }
  void add(std::string_view s) { s_.append(s); }

 private:
  std::string& s_;
};

// Decimal digits of a (not negative) into b, zero-padded to width; the length.
std::size_t decimal(long a, std::size_t width, char* b) {
  if (a < 100 && width <= 2) {  // days, months, hours and the like
    if (a >= 10 || width == 2) {
      b[0] = static_cast<char>('0' + a / 10);
      b[1] = static_cast<char>('0' + a % 10);
      return 2;
    }
    b[0] = static_cast<char>('0' + a);
    return 1;
  }
  char r[24];
  std::size_t n = 0;
  do {
    r[n++] = static_cast<char>('0' + a % 10);
    a /= 10;
  } while (a > 0);
  std::size_t k = 0;
  for (; k + n < width; ++k) b[k] = '0';
  while (n > 0) b[k++] = r[--n];
  return k;
}

// Prints d with a compiled model. The program may come from a caller's buffer,
// so every length byte is checked against plen before it is followed.
template <class Names, class Out>
void print(Names& nm, const ldxdate& d, const unsigned char* prog, std::size_t plen, Out& out) {
  bool fm = false;
  // The day number only for the fields that need it: most models print
  // none of them, and this runs for every date fetched.
  long jdv = -1;
  const auto julian = [&] { return jdv >= 0 ? jdv : (jdv = toJd(d.year, d.month, d.day)); };
  int ay = d.year < 0 ? -d.year : d.year;
  std::size_t i = 0;
  while (i < plen) {
    if (prog[i] == kLiteral) {
      if (i + 1 >= plen || i + 2 + prog[i + 1] > plen) fail(kInternal);
      out.add(reinterpret_cast<const char*>(prog + i + 2), prog[i + 1]);
      i += 2 + prog[i + 1];
      continue;
    }
    if (i + 1 >= plen) fail(kInternal);
    int code = prog[i];
    std::uint8_t attr = prog[i + 1];
    int cs = attr & kCaseMask;
    i += 2;
    long num = 0;
    bool sign = false;
    switch (code) {
      case kCC:
      case kSCC:
        num = d.year > 0 ? (d.year - 1) / 100 + 1 : -((ay - 1) / 100) - 1;
        sign = code == kSCC;
        break;
      case kY:
      case kYY:
      case kYYY:
      case kRR:
        num = ay % (code == kY ? 10 : code == kYYY ? 1000 : 100);
        break;
      case kYYYY:
      case kRRRR:
        num = ay;
        break;
      case kSYYYY:
        num = d.year;
        sign = true;
        break;
      case kI:
      case kIY:
      case kIYY:
      case kIYYY: {
        int iy = isoWeek(julian()).year;
        iy = iy < 0 ? -iy : iy;
        num = code == kIYYY ? iy : iy % (code == kI ? 10 : code == kIY ? 100 : 1000);
        break;
      }
      case kYcYYY:
      case kSYcYYY: {
        char b[16];
        std::size_t n = 0;
        if (code == kSYcYYY) b[n++] = d.year < 0 ? '-' : ' ';
        if (fm && ay < 1000) {
          n += decimal(ay, 0, b + n);
        } else {
          n += decimal(ay / 1000, 0, b + n);
          b[n++] = nm.group();
          n += decimal(ay % 1000, 3, b + n);
        }
        out.add(b, n);
        continue;
      }
      case kYEAR:
      case kSYEAR: {
        std::string w = spellYear(ay);
        if (code == kSYEAR) w = (d.year < 0 ? "-" : " ") + w;
        lowerAscii(w, cs);
        // The longest year in words is far below this; the bound only keeps a
        // broken date from producing an unbounded text.
        if (w.size() > 64) fail(kFmtTooLong);
        out.add(w);
        continue;
      }
      case kQ:
        num = (d.month + 2) / 3;
        break;
      case kMM:
        num = d.month;
        break;
      case kIW:
        num = isoWeek(julian()).week;
        break;
      case kWW:
        num = (dayOfYear(d.year, d.month, d.day) + 6) / 7;
        break;
      case kW:
        num = (d.day + 6) / 7;
        break;
      case kD:
        num = nm.dow(julian());
        break;
      case kDD:
        num = d.day;
        break;
      case kDDD:
        num = dayOfYear(d.year, d.month, d.day);
        break;
      case kHH24:
        num = d.hour;
        break;
      case kHH:
        num = d.hour % 12 == 0 ? 12 : d.hour % 12;
        break;
      case kMI:
        num = d.minute;
        break;
      case kSS:
        num = d.second;
        break;
      case kSSSSS:
        num = d.hour * 3600L + d.minute * 60L + d.second;
        break;
      case kJ:
        num = julian();
        break;
      case kMONTH:
      case kMON:
        out.add(nm.get(code == kMONTH ? LXN_MONTH : LXN_MONABBR, d.month - 1, cs, !fm));
        continue;
      case kDAY:
      case kDY:
        out.add(nm.get(code == kDAY ? LXN_DAY : LXN_DAYABBR, dowIndex(julian()), cs, !fm));
        continue;
      case kAM:
      case kAMdot:
        out.add(nm.get(code == kAM ? LXN_MERIDIAN : LXN_MERIDIANDOT, d.hour >= 12, cs, false));
        continue;
      case kAD:
      case kADdot:
        out.add(nm.get(code == kAD ? LXN_ERA : LXN_ERADOT, d.year < 0, cs, false));
        continue;
      case kRM: {
        char r[8];
        const std::size_t n = std::strlen(kRoman[d.month - 1]);
        std::memcpy(r, kRoman[d.month - 1], n);
        if (cs == kCaseLower)
          for (std::size_t k = 0; k < n; ++k) r[k] = static_cast<char>(r[k] + 32);
        out.add(r, n);
        if (!fm) out.add("    ", 4 - std::min<std::size_t>(4, n));
        continue;
      }
      case kFM:
        fm = !fm;
        continue;
      case kFX:
        continue;
      case kE:
      case kEE:
        fail(kEraCalendar);
      default:
        fail(kInternal);
    }
    long a = num < 0 ? -num : num;
    if (sign) out.add(num < 0 ? "-" : " ", num < 0 || !fm ? 1 : 0);
    if (attr & kAttrSp) {
      std::string words = spell(a);
      if (attr & kAttrTh) words = ordinalWords(words);
      lowerAscii(words, cs);
      out.add(words);
      continue;
    }
    char b[32];
    std::size_t n = decimal(a, fm ? 0 : kWidth[code], b);
    if (attr & kAttrTh) {
      const char* sfx = ordinalSuffix(a);
      b[n] = sfx[0];
      b[n + 1] = sfx[1];
      if (attr & kAttrSufLower) b[n] += 32, b[n + 1] += 32;
      n += 2;
    }
    out.add(b, n);
  }
}

// Names from a compiled output form: what ldxofc rendered for the program.
class FormNames {
 public:
  explicit FormNames(const ldxofm& f) : f_(f) {}
  std::string_view get(int kind, int index, int cs, bool pad) const {
    // Only a program other than the one compiled could ask for a table not built.
    if (!f_.built[kind][cs][pad]) fail(kInternal);
    const std::uint32_t* at = f_.at[kind][cs][pad];
    return std::string_view(f_.names).substr(at[index], at[index + 1] - at[index]);
  }
  char group() const { return f_.group; }
  int dow(long jd) const { return (dowIndex(jd) - (f_.firstday - 1) + 7) % 7 + 1; }

 private:
  const ldxofm& f_;
};

// UTF-8 text into a 16-bit set, into buf; its length.
std::size_t toWide(const lxcsd* wide, const lxcsd* utf8, const std::string& text, char* buf,
                   std::size_t size) {
  std::string conv(text.size() * 2 + 2, '\0');
  conv.resize(lxgcnv(conv.data(), wide, conv.size(), text.data(), utf8, text.size()));
  if (conv.size() > size) fail(kFmtTooLong);
  std::memcpy(buf, conv.data(), conv.size());
  if (conv.size() < size) buf[conv.size()] = 0;
  return conv.size();
}

// ---- parsing --------------------------------------------------------------------------

struct Fields {
  bool year = false, month = false, day = false, hour = false, minute = false, second = false;
  bool jd = false, doy = false, sssss = false, dow = false, meridian = false, era = false;
  int yearCode = 0, yearDigits = 0;
  long y = 0, mo = 0, dd = 0, hh = 0, mi = 0, ss = 0, j = 0, ddd = 0, sec = 0, wd = 0;
  bool pm = false, bc = false;
};

// Reads text against a compiled model, left to right, one pass. Outside FX it
// is lenient the way people type dates (blanks, any punctuation, shorter
// numbers); FX makes it exact. Fields land in Fields; whether they make a date
// is assemble's question, because a field may be checked only against others.
class Parser {
 public:
  Parser(const lxhnd* h, const std::string& t) : h_(h), t_(t) {}

  void run(const unsigned char* prog, std::size_t plen, Fields& f) {
    std::size_t i = 0;
    while (i < plen) {
      if (prog[i] == kLiteral) {
        if (i + 1 >= plen || i + 2 + prog[i + 1] > plen) fail(kInternal);
        literal(reinterpret_cast<const char*>(prog + i + 2), prog[i + 1]);
        i += 2 + prog[i + 1];
        continue;
      }
      if (i + 1 >= plen) fail(kInternal);
      int code = prog[i];
      std::uint8_t attr = prog[i + 1];
      i += 2;
      element(code, attr, f);
      // Every read below measures what is left as t_.size() - p_.
      assert(p_ <= t_.size());
    }
    if (!fx_)
      while (p_ < t_.size() && isSpace(static_cast<unsigned char>(t_[p_]))) ++p_;
    if (p_ < t_.size()) fail(kTextLeft);
  }

 private:
  void skipBlanks() {
    if (!fx_)
      while (p_ < t_.size() && isSpace(static_cast<unsigned char>(t_[p_]))) ++p_;
  }

  void literal(const char* s, std::size_t n) {
    if (fx_) {
      if (p_ + n > t_.size()) fail(kTextShort);
      if (t_.compare(p_, n, s, n) != 0) fail(kLitMismatch);
      p_ += n;
      return;
    }
    bool punct = true;
    for (std::size_t k = 0; k < n; ++k)
      if (isAlpha(static_cast<unsigned char>(s[k])) || isDigit(static_cast<unsigned char>(s[k])) ||
          static_cast<unsigned char>(s[k]) >= 0x80)
        punct = false;
    if (punct) {
      // Any run of punctuation and blanks stands for punctuation in the model.
      while (p_ < t_.size()) {
        unsigned char c = static_cast<unsigned char>(t_[p_]);
        if (isAlpha(c) || isDigit(c) || c >= 0x80) break;
        ++p_;
      }
      return;
    }
    if (p_ + n > t_.size()) fail(kTextShort);
    if (lxsCmpStr(t_.data() + p_, n, s, n, LXS_NOCASE, h_) != 0) fail(kLitMismatch);
    p_ += n;
  }

  // The width cap lets "20240615" parse with YYYYMMDD; exact is the FX rule.
  long number(int maxDigits, int exact, int* ndigits = nullptr) {
    skipBlanks();
    if (p_ >= t_.size()) fail(kTextShort);
    int k = 0;
    long v = 0;
    while (k < maxDigits && p_ < t_.size() && isDigit(static_cast<unsigned char>(t_[p_]))) {
      v = v * 10 + (t_[p_++] - '0');
      ++k;
    }
    if (k == 0) fail(kNotNumeric);
    if (exact && k != exact) fail(kNumLength);
    if (ndigits) *ndigits = k;
    return v;
  }

  // The longest of the candidate names that the text starts with; -1 if none.
  // Longest, so that "JUNE" is not taken as "JUN" followed by a stray "E".
  int names(std::initializer_list<std::pair<int, int>> kinds, int count, int* which = nullptr) {
    skipBlanks();
    if (p_ >= t_.size()) fail(kTextShort);
    int best = -1;
    std::size_t bestLen = 0;
    for (auto [kind, tag] : kinds) {
      for (int k = 0; k < count; ++k) {
        std::string s = name(h_, kind, k);
        if (s.empty() || s.size() <= bestLen || p_ + s.size() > t_.size()) continue;
        if (lxsCmpStr(t_.data() + p_, s.size(), s.data(), s.size(), LXS_NOCASE, h_) == 0) {
          best = k;
          bestLen = s.size();
          if (which) *which = tag;
        }
      }
    }
    p_ += bestLen;
    return best;
  }

  void suffix(std::uint8_t attr) {
    if (!(attr & kAttrTh)) return;
    // An ordinal suffix after the number is accepted whichever it is.
    for (const char* s : {"ST", "ND", "RD", "TH"})
      if (matchUpper(t_.data() + p_, t_.size() - p_, s, 2)) {
        p_ += 2;
        return;
      }
  }

  void element(int code, std::uint8_t attr, Fields& f) {
    int exact = fx_ && !fm_ ? kWidth[code] : 0;
    switch (code) {
      case kFM:
        fm_ = !fm_;
        return;
      case kFX:
        fx_ = !fx_;
        return;
      case kY:
      case kYY:
      case kYYY:
      case kYYYY:
      case kRR:
      case kRRRR: {
        int n;
        f.y = number(kWidth[code], exact, &n);
        f.year = true;
        f.yearCode = code;
        f.yearDigits = n;
        break;
      }
      case kSYYYY: {
        skipBlanks();
        bool neg = false;
        if (p_ < t_.size() && (t_[p_] == '-' || t_[p_] == '+')) neg = t_[p_++] == '-';
        f.y = number(4, exact);
        if (neg) f.y = -f.y;
        f.year = true;
        f.yearCode = code;
        break;
      }
      case kYcYYY:
      case kSYcYYY: {
        skipBlanks();
        bool neg = false;
        if (code == kSYcYYY && p_ < t_.size() && (t_[p_] == '-' || t_[p_] == '+'))
          neg = t_[p_++] == '-';
        long v = number(4, 0);
        // "2,024": one digit, one separator (any: the territory's may differ
        // from the writer's), three digits. More digits before it mean no
        // separator was written.
        if (v < 10 && p_ < t_.size() && !isDigit(static_cast<unsigned char>(t_[p_])) &&
            p_ + 1 < t_.size() && isDigit(static_cast<unsigned char>(t_[p_ + 1]))) {
          ++p_;  // the group separator
          v = v * 1000 + number(3, 3);
        }
        f.y = neg ? -v : v;
        f.year = true;
        f.yearCode = code;
        break;
      }
      case kMM:
        f.mo = number(2, exact);
        f.month = true;
        break;
      case kDD:
        f.dd = number(2, exact);
        f.day = true;
        break;
      case kDDD:
        f.ddd = number(3, exact);
        f.doy = true;
        break;
      case kD:
        f.wd = number(1, exact);
        f.dow = true;
        break;
      case kHH24:
        f.hh = number(2, exact);
        f.hour = true;
        break;
      case kHH:
        f.hh = number(2, exact);
        if (f.hh < 1 || f.hh > 12) fail(kHour12Range);
        f.hour = true;
        hour12_ = true;
        break;
      case kMI:
        f.mi = number(2, exact);
        f.minute = true;
        break;
      case kSS:
        f.ss = number(2, exact);
        f.second = true;
        break;
      case kSSSSS:
        f.sec = number(5, exact);
        f.sssss = true;
        break;
      case kJ:
        f.j = number(7, exact);
        f.jd = true;
        break;
      case kMONTH:
      case kMON: {
        int m = names({{LXN_MONTH, 0}, {LXN_MONABBR, 1}}, 12);
        if (m < 0) fail(kBadMonth);
        f.mo = m + 1;
        f.month = true;
        break;
      }
      case kRM: {
        skipBlanks();
        int best = -1;
        std::size_t bestLen = 0;
        for (int m = 0; m < 12; ++m) {
          std::size_t k = std::strlen(kRoman[m]);
          if (k > bestLen && matchUpper(t_.data() + p_, t_.size() - p_, kRoman[m], k))
            best = m, bestLen = k;
        }
        if (best < 0) fail(p_ >= t_.size() ? kTextShort : kBadMonth);
        p_ += bestLen;
        f.mo = best + 1;
        f.month = true;
        break;
      }
      case kDAY:
      case kDY: {
        int w = names({{LXN_DAY, 0}, {LXN_DAYABBR, 1}}, 7);
        if (w < 0) fail(kBadWeekday);
        f.wd = w;  // 0 Sunday; told apart from D below
        f.dow = true;
        dowName_ = true;
        break;
      }
      case kAM:
      case kAMdot: {
        int m = names({{LXN_MERIDIAN, 0}, {LXN_MERIDIANDOT, 1}}, 2);
        if (m < 0) fail(kNoMeridian);
        f.pm = m == 1;
        f.meridian = true;
        break;
      }
      case kAD:
      case kADdot: {
        int e = names({{LXN_ERA, 0}, {LXN_ERADOT, 1}}, 2);
        if (e < 0) fail(kNoEra);
        f.bc = e == 1;
        f.era = true;
        break;
      }
      case kE:
      case kEE:
        fail(kEraCalendar);
      default:
        fail(kBadInputCode);
    }
    suffix(attr);
  }

 public:
  bool hour12_ = false;
  bool dowName_ = false;

 private:
  const lxhnd* h_;
  const std::string& t_;
  std::size_t p_ = 0;
  bool fm_ = false, fx_ = false;
};

int clockNow(ldxctx* ctx, ldxdate* now) {
  if (ctx->clk) return ctx->clk(ctx->clkarg, now);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (t == static_cast<std::time_t>(-1) || !localtime_r(&t, &tm)) return kInternal;
  *now = ldxdate{};
  now->year = static_cast<std::int16_t>(tm.tm_year + 1900);
  now->month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  now->day = static_cast<std::uint8_t>(tm.tm_mday);
  return 0;
}

// Turns the parsed fields into one date and checks that fields given twice
// (a Julian day and a month, a day of the year and a day) agree. The clock is
// read only when a field is missing or a year is partial, so that a full date
// parses the same whenever it runs and a test clock is not consulted needlessly.
void assemble(ldxctx* ctx, Fields& f, const Parser& ps, ldxdate& out) {
  bool needRef = !f.jd && (!f.year || !f.month || f.yearCode == kY || f.yearCode == kYY ||
                           f.yearCode == kYYY || f.yearCode == kRR ||
                           (f.yearCode == kRRRR && f.yearDigits <= 2));
  ldxdate ref{};
  if (needRef) {
    int e = clockNow(ctx, &ref);
    if (e) {
      // A clock may explain its failure with a date error; anything else it
      // returns is no number of this library and becomes an internal error.
      static constexpr int kKnown[] = {1839, 1841, 1843, 1863, 1821, 1890, 1865};
      fail(std::find(std::begin(kKnown), std::end(kKnown), e) != std::end(kKnown) ? e : kInternal);
    }
  }
  long y = ref.year;
  if (f.year) {
    long ry = ref.year < 0 ? -ref.year : ref.year;
    switch (f.yearCode) {
      case kY:
        y = ry / 10 * 10 + f.y;
        break;
      case kYY:
        y = ry / 100 * 100 + f.y;
        break;
      case kYYY:
        y = ry / 1000 * 1000 + f.y;
        break;
      case kRRRR:
        if (f.yearDigits > 2) {
          y = f.y;
          break;
        }
        [[fallthrough]];
      case kRR: {
        // In the first half of the clock's century, 50..99 name the century
        // before; in the second half, 0..49 name the century after.
        long k = ry % 100, century = ry / 100 * 100;
        if (k <= 50)
          y = century + f.y - (f.y >= 50 ? 100 : 0);
        else
          y = century + f.y + (f.y < 50 ? 100 : 0);
        break;
      }
      default:
        y = f.y;
        break;
    }
    if (f.era && f.bc) y = -y;
  }
  if (!f.jd && (y < -4712 || y > 9999 || y == 0)) fail(kBadYear);

  ldxdate d{};
  if (f.jd) {
    if (f.j < 1 || f.j > kMaxJd) fail(kJdRange);
    int jy, jm, jdd;
    fromJd(f.j, jy, jm, jdd);
    if (f.year && jy != y) fail(kJdYear);
    if (f.month && jm != f.mo) fail(kJdMonth);
    if (f.day && jdd != f.dd) fail(kJdDay);
    d.year = static_cast<std::int16_t>(jy);
    d.month = static_cast<std::uint8_t>(jm);
    d.day = static_cast<std::uint8_t>(jdd);
  } else {
    if (f.month && (f.mo < 1 || f.mo > 12)) fail(kBadMonth);
    if (f.day && (f.dd < 1 || f.dd > 31)) fail(kDayRange);
    d.year = static_cast<std::int16_t>(y);
    d.month = static_cast<std::uint8_t>(f.month ? f.mo : ref.month);
    d.day = static_cast<std::uint8_t>(f.day ? f.dd : 1);
    if (f.doy) {
      int len = isLeap(static_cast<int>(y)) ? 366 : 365;
      if (f.ddd < 1 || f.ddd > len) fail(kDoyRange);
      int m = 1;
      while (m < 12 && f.ddd > dayOfYear(static_cast<int>(y), m + 1, 1) - 1) ++m;
      int dd = static_cast<int>(f.ddd) - (dayOfYear(static_cast<int>(y), m, 1) - 1);
      if (f.month && m != f.mo) fail(kJdMonth);
      if (f.day && dd != f.dd) fail(kJdDay);
      d.month = static_cast<std::uint8_t>(m);
      d.day = static_cast<std::uint8_t>(dd);
    }
  }
  if (f.hour) {
    long hh = f.hh;
    // Without a meridian indicator a 12-hour value is taken as it stands.
    if (ps.hour12_ && f.meridian) hh = hh % 12 + (f.pm ? 12 : 0);
    if (hh < 0 || hh > 23) fail(kHourRange);
    d.hour = static_cast<std::uint8_t>(hh);
  }
  if (f.minute) {
    if (f.mi > 59) fail(kMinuteRange);
    d.minute = static_cast<std::uint8_t>(f.mi);
  }
  if (f.second) {
    if (f.ss > 59) fail(kSecondRange);
    d.second = static_cast<std::uint8_t>(f.ss);
  }
  if (f.sssss) {
    if (f.sec > 86399) fail(kSssssRange);
    if (f.hour && d.hour != f.sec / 3600) fail(kSecHour);
    if (f.minute && d.minute != f.sec / 60 % 60) fail(kSecMinute);
    if (f.second && d.second != f.sec % 60) fail(kSecSecond);
    d.hour = static_cast<std::uint8_t>(f.sec / 3600);
    d.minute = static_cast<std::uint8_t>(f.sec / 60 % 60);
    d.second = static_cast<std::uint8_t>(f.sec % 60);
  }
  if (int e = check(d)) fail(e);
  if (f.dow) {
    long jd = toJd(d.year, d.month, d.day);
    bool ok = ps.dowName_ ? dowIndex(jd) == f.wd : dowFrom(ctx->hnd, jd) == f.wd;
    if (!ps.dowName_ && (f.wd < 1 || f.wd > 7)) fail(kBadWeekday);
    if (!ok) fail(kJdDow);
  }
  out = d;
}

// Whether a handle still holds the settings the default model was compiled
// under. The changed flag alone is not enough: the caller may pass another
// handle, or a copy made before the flag was cleared.
bool sameSettings(const lxhnd& a, const lxhnd& b) {
  if (a.glo != b.glo || a.lang != b.lang || a.terr != b.terr || a.cs != b.cs || a.sort != b.sort ||
      a.datelang != b.datelang || a.firstday != b.firstday || a.setmask != b.setmask ||
      ((a.flags ^ b.flags) & ~LXF_CHANGED) != 0)
    return false;
  for (int s = 0; s < LX_NSLOTS; ++s)
    if ((a.setmask >> s & 1) && std::strcmp(a.items[s], b.items[s]) != 0) return false;
  return true;
}

// Compiles the handle's default model into the context, once per change of
// settings, so that a conversion with the default model does not compile per
// value.
void compileDefault(ldxctx* ctx) {
  char buf[LX_ITEMMAX * 2 + 2];
  int st = -1;
  std::size_t n = lxhlinfo(ctx->hnd, LXI_DATEFMT, buf, sizeof buf, &st);
  if (st != LXE_OK || n == 0) fail(kInternal);
  Work wk(ctx->hnd);
  std::string f = wk.in(buf, n, ctx->hnd);
  compile(f.data(), f.size(), ctx->deffmt, sizeof ctx->deffmt, true, ctx->deflen);
  ctx->seen = *ctx->hnd;
  ctx->hnd->flags &= ~LXF_CHANGED;
}

}  // namespace

int ldxnbeg(ldxctx* ctx, ldxerrf err, void* errarg, lxhnd* h, int ownhnd, unsigned opt) {
  lxhnd keep{};
  if (ownhnd && h == &ctx->own) keep = *h;  // clearing the context must not lose it
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->err = err;
  ctx->errarg = errarg;
  if (ownhnd && h == &ctx->own) ctx->own = keep;
  ctx->hnd = h;
  ctx->ownhnd = ownhnd;
  return guard(ctx, opt, [&] {
    if (!h || !(h->flags & LXF_VALID)) fail(kInternal);
    compileDefault(ctx);
    return 0;
  });
}

int ldxbegin(ldxctx* ctx, ldxerrf err, void* errarg, unsigned opt) {
  int st = -1;
  lxglo* g = lxlinit(&st);
  lxhnd h{};
  if (!g || !lxhLangEnv(&h, 1, g, &st)) {
    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
    ctx->err = err;
    ctx->errarg = errarg;
    return report(ctx, opt, kInternal);
  }
  ctx->own = h;
  return ldxnbeg(ctx, err, errarg, &ctx->own, 1, opt);
}

void ldxend(ldxctx* ctx) {
  if (ctx->ownhnd) ctx->own = lxhnd{};
  ctx->hnd = nullptr;
  ctx->deflen = 0;
}

int ldxsen(ldxctx* ctx, lxhnd* h, unsigned opt) {
  return guard(ctx, opt, [&] {
    if (!h || !(h->flags & LXF_VALID)) fail(kInternal);
    bool recompile = (h->flags & LXF_CHANGED) || !sameSettings(*h, ctx->seen);
    ctx->hnd = h;
    if (recompile) compileDefault(ctx);
    return 0;
  });
}

void ldxsclk(ldxctx* ctx, ldxclkf clk, void* arg) {
  ctx->clk = clk;
  ctx->clkarg = arg;
}

int ldxsti(ldxctx* ctx, const char* fmt, std::size_t len, unsigned char* out, std::size_t size,
           unsigned opt) {
  return compileEntry(ctx, fmt, len, out, size, opt, true);
}

int ldxsto(ldxctx* ctx, const char* fmt, std::size_t len, unsigned char* out, std::size_t size,
           unsigned opt) {
  return compileEntry(ctx, fmt, len, out, size, opt, false);
}

int ldxstd(ldxctx* ctx, const char* text, std::size_t len, const unsigned char* fmt,
           std::size_t fmtlen, ldxdate* out, unsigned opt) {
  return guard(ctx, opt, [&] {
    if (!ctx->hnd) fail(kInternal);
    if (!fmt) {
      fmt = ctx->deffmt;
      fmtlen = ctx->deflen;
    }
    Work wk(ctx->hnd);
    std::string t = wk.in(text, len, ctx->hnd);
    Fields f;
    Parser ps(&wk.h, t);
    ps.run(fmt, fmtlen, f);
    ldxdate d;
    assemble(ctx, f, ps, d);
    *out = d;
    return 0;
  });
}

int ldxdts(ldxctx* ctx, char* buf, std::size_t size, const ldxdate* d, const unsigned char* fmt,
           std::size_t fmtlen, unsigned opt) {
  return guard(ctx, opt, [&] {
    if (!ctx->hnd) fail(kInternal);
    if (int e = check(*d)) fail(e);
    if (!fmt) {
      fmt = ctx->deffmt;
      fmtlen = ctx->deflen;
    }
    Work wk(ctx->hnd);
    HandleNames nm(&wk.h);
    if (!wk.conv) {
      BoundOut out(buf, size);
      print(nm, *d, fmt, fmtlen, out);
      if (out.over()) fail(kFmtTooLong);
      if (out.size() < size) buf[out.size()] = 0;
      return static_cast<int>(out.size());
    }
    // Printed in UTF-8 (Work); a 16-bit caller gets its own form back.
    std::string text;
    StringOut out(text);
    print(nm, *d, fmt, fmtlen, out);
    return static_cast<int>(toWide(lxhcs(ctx->hnd), lxhcs(&wk.h), text, buf, size));
  });
}

int ldxofc(ldxctx* ctx, const unsigned char* fmt, std::size_t fmtlen, ldxofm* out, unsigned opt) {
  return guard(ctx, opt, [&] {
    if (!ctx->hnd) fail(kInternal);
    if (!fmt) {
      fmt = ctx->deffmt;
      fmtlen = ctx->deflen;
    }
    ldxofm f;
    f.prog.assign(reinterpret_cast<const char*>(fmt), fmtlen);
    Work wk(ctx->hnd);
    HandleNames nm(&wk.h);
    f.group = nm.group();
    int st = -1;
    const long first = lxhninfo(&wk.h, LXI_FIRSTDAY, &st);
    f.firstday = st == LXE_OK && first >= 1 && first <= 7 ? static_cast<int>(first) : 1;
    if (wk.conv) {
      f.wide = lxhcs(ctx->hnd);
      f.utf8 = lxhcs(&wk.h);
    }
    // The tables the program asks for, each in the fill mode in force where it
    // stands. A malformed program stops the walk here; printing reports it.
    auto table = [&](int kind, int cs, bool pad) {
      if (f.built[kind][cs][pad]) return;
      f.built[kind][cs][pad] = true;
      const int count = kind <= LXN_MONABBR ? 12 : kind <= LXN_DAYABBR ? 7 : 2;
      std::uint32_t* at = f.at[kind][cs][pad];
      for (int k = 0; k < count; ++k) {
        at[k] = static_cast<std::uint32_t>(f.names.size());
        f.names.append(nm.get(kind, k, cs, pad));
      }
      at[count] = static_cast<std::uint32_t>(f.names.size());
    };
    bool fm = false;
    for (std::size_t i = 0; i + 1 < fmtlen;) {
      if (fmt[i] == kLiteral) {
        i += 2 + fmt[i + 1];
        continue;
      }
      const int code = fmt[i];
      const int cs = fmt[i + 1] & kCaseMask;
      i += 2;
      switch (code) {
        case kFM:
          fm = !fm;
          break;
        case kMONTH:
          table(LXN_MONTH, cs, !fm);
          break;
        case kMON:
          table(LXN_MONABBR, cs, !fm);
          break;
        case kDAY:
          table(LXN_DAY, cs, !fm);
          break;
        case kDY:
          table(LXN_DAYABBR, cs, !fm);
          break;
        case kAM:
        case kAMdot:
          table(code == kAM ? LXN_MERIDIAN : LXN_MERIDIANDOT, cs, false);
          break;
        case kAD:
        case kADdot:
          table(code == kAD ? LXN_ERA : LXN_ERADOT, cs, false);
          break;
        default:
          break;
      }
    }
    *out = std::move(f);
    return 0;
  });
}

int ldxofp(ldxctx* ctx, const ldxofm* f, char* buf, std::size_t size, const ldxdate* d,
           unsigned opt) {
  return guard(ctx, opt, [&] {
    if (int e = check(*d)) fail(e);
    FormNames nm(*f);
    const auto* prog = reinterpret_cast<const unsigned char*>(f->prog.data());
    if (!f->wide) {
      BoundOut out(buf, size);
      print(nm, *d, prog, f->prog.size(), out);
      if (out.over()) fail(kFmtTooLong);
      if (out.size() < size) buf[out.size()] = 0;
      return static_cast<int>(out.size());
    }
    std::string text;
    StringOut out(text);
    print(nm, *d, prog, f->prog.size(), out);
    return static_cast<int>(toWide(f->wide, f->utf8, text, buf, size));
  });
}

int ldxnxd(ldxctx* ctx, const ldxdate* d, const char* day, std::size_t len, ldxdate* out,
           unsigned opt) {
  return guard(ctx, opt, [&] {
    if (!ctx->hnd) fail(kInternal);
    if (int e = check(*d)) fail(e);
    Work wk(ctx->hnd);
    std::string t = wk.in(day, len, ctx->hnd);
    // The whole text must be one day name, full or abbreviated.
    int want = -1;
    for (int kind : {LXN_DAY, LXN_DAYABBR})
      for (int k = 0; k < 7; ++k) {
        std::string s = name(&wk.h, kind, k);
        if (lxsCmpStr(t.data(), t.size(), s.data(), s.size(), LXS_NOCASE, &wk.h) == 0) want = k;
      }
    if (want < 0) fail(kBadWeekday);
    long jd = toJd(d->year, d->month, d->day);
    // The next such day strictly after d: the same weekday is a week ahead.
    int ahead = (want - dowIndex(jd) + 7) % 7;
    return ldxads(ctx, d, ahead ? ahead : 7, 0, out, LDXO_ERRNUM) == 0 ? 0 : (fail(kBadYear), 0);
  });
}
