// nlbc: compiles the language definition sources (data/nls/*.nlt) into the
// binary objects the lx layer loads, plus the boot object that lists them.
//
//   nlbc <output directory> <source>...
//
// A source holds one object. Its first line is "<kind> <id> <NAME>" with kind
// language, territory, charset, classes or boot; every further line is a key
// and its value (the rest of the line, or the text between double quotes when
// it has blanks at its ends). '#' starts a comment line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nls/lx/lxobj.h"

namespace {

struct Line {
  int no;
  std::string key, value;
};

struct Source {
  std::string path;
  std::string kind;
  unsigned long id = 0;
  std::string name;
  std::vector<Line> lines;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Reads the file line by line. The first line that is neither blank nor a '#' comment must be the
// header, and each later line is split at its first blank or tab into a key and a value.
Source readSource(const std::string& path) {
  std::ifstream f(path);
  if (!f) fail(path, "cannot open");
  Source s;
  s.path = path;
  std::string raw;
  int no = 0;
  // head becomes true once the header line has been parsed; every line after that is stored as a
  // key/value Line.
  bool head = false;
  while (std::getline(f, raw)) {
    ++no;
    std::string t = trim(raw);
    if (t.empty() || t[0] == '#') continue;
    std::size_t sp = t.find_first_of(" \t");
    // Example: the line `month "  Jan "` gives key "month" and value "  Jan " once the quotes are
    // stripped below, while a line holding only a key gets the value "".
    std::string key = t.substr(0, sp), value = sp == std::string::npos ? "" : trim(t.substr(sp));
    // A value in double quotes keeps its blanks.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // The header is parsed from the whole trimmed line t, so the key/value split and quote
    // stripping above do not affect it. The 0xFFFF limit matches the 16-bit id fields that later
    // casts write into.
    if (!head) {
      std::istringstream in(t);
      if (!(in >> s.kind >> s.id >> s.name) || s.id > 0xFFFF)
        fail(path + ":" + std::to_string(no), "expected \"<kind> <id> <NAME>\"");
      if (s.name.size() > lxo::kNameMax) fail(path, "name too long");
      head = true;
      continue;
    }
    s.lines.push_back({no, key, value});
  }
  // A file holding only blanks and comments never sets head.
  if (!head) fail(path, "empty source");
  return s;
}

// Builds the "path:line" prefix that every per-line error message starts with.
std::string at(const Source& s, const Line& l) {
  return s.path + ":" + std::to_string(l.no);
}

// The whole token must be consumed by strtoul. The empty case is tested on its own because strtoul
// returns 0 for "" without complaint. No upper bound is applied here; each caller checks its own
// range.
unsigned long hexOf(const Source& s, const Line& l, const std::string& t) {
  char* end;
  unsigned long v = std::strtoul(t.c_str(), &end, 16);
  if (t.empty() || *end) fail(at(s, l), "bad hexadecimal number \"" + t + "\"");
  return v;
}

// "XX" or "XX-YY" in hexadecimal.
void rangeOf(const Source& s, const Line& l, const std::string& t, unsigned long& a,
             unsigned long& b) {
  // Example: "41-5A" gives a=0x41 and b=0x5A, "41" gives a=b=0x41, and "5A-41" fails as an empty
  // range.
  std::size_t dash = t.find('-');
  a = hexOf(s, l, t.substr(0, dash));
  b = dash == std::string::npos ? a : hexOf(s, l, t.substr(dash + 1));
  if (b < a) fail(at(s, l), "empty range");
}

// Splits on any run of whitespace; a blank value yields an empty vector.
std::vector<std::string> words(const std::string& v) {
  std::istringstream in(v);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// terrs maps a territory NAME to its id and is filled from every territory source before any
// compiling starts, so a language may name a territory whose source comes later on the command
// line.
lxo::Language compileLanguage(const Source& s, const std::map<std::string, unsigned>& terrs) {
  lxo::Language v;
  v.id = static_cast<std::uint16_t>(s.id);
  v.name = s.name;
  // Keys with a single value: a repeated key overwrites the earlier one, so the last line wins.
  std::map<std::string, std::string*> one = {
      {"msgcode", &v.msgcode}, {"date_format", &v.datefmt}, {"am", &v.am}, {"pm", &v.pm},
      {"am_dot", &v.amdot},    {"pm_dot", &v.pmdot},        {"ad", &v.ad}, {"bc", &v.bc},
      {"ad_dot", &v.addot},    {"bc_dot", &v.bcdot}};
  // Keys with a list value: each line appends, so the stored order is the order of the lines in
  // the source. The counts are checked only after all lines have been read.
  std::map<std::string, std::vector<std::string>*> many = {
      {"month", &v.months}, {"month_abbr", &v.monabbr}, {"day", &v.days}, {"day_abbr", &v.dayabbr}};
  for (const Line& l : s.lines) {
    if (auto it = one.find(l.key); it != one.end()) {
      *it->second = l.value;
    } else if (auto jt = many.find(l.key); jt != many.end()) {
      jt->second->push_back(l.value);
    } else if (l.key == "territory") {
      auto t = terrs.find(l.value);
      if (t == terrs.end()) fail(at(s, l), "unknown territory " + l.value);
      v.territory = static_cast<std::uint16_t>(t->second);
    } else {
      fail(at(s, l), "unknown key " + l.key);
    }
  }
  // These counts are exact, so both a missing line and a surplus line of these keys reject the
  // whole source.
  if (v.months.size() != 12 || v.monabbr.size() != 12 || v.days.size() != 7 ||
      v.dayabbr.size() != 7)
    fail(s.path, "a language needs 12 month, 12 month_abbr, 7 day and 7 day_abbr lines");
  if (v.msgcode.empty() || v.datefmt.empty()) fail(s.path, "msgcode and date_format are required");
  return v;
}

lxo::Territory compileTerritory(const Source& s) {
  lxo::Territory v;
  v.id = static_cast<std::uint16_t>(s.id);
  v.name = s.name;
  std::map<std::string, std::string*> one = {{"currency", &v.currency},
                                             {"iso_currency", &v.isocurrency},
                                             {"numeric_characters", &v.numchars},
                                             {"monetary_characters", &v.monchars},
                                             {"list_separator", &v.listsep},
                                             {"debit", &v.debit},
                                             {"credit", &v.credit},
                                             {"calendar", &v.calendar},
                                             {"union_currency", &v.unioncur},
                                             {"time_format", &v.timefmt},
                                             {"timestamp_format", &v.tsfmt},
                                             {"time_tz_format", &v.timetzfmt},
                                             {"timestamp_tz_format", &v.tstzfmt}};
  // Index d yields firstday d+1, so SUNDAY is stored as 1 and SATURDAY as 7.
  static const char* kDays[] = {"SUNDAY",   "MONDAY", "TUESDAY", "WEDNESDAY",
                                "THURSDAY", "FRIDAY", "SATURDAY"};
  bool firstday = false;
  for (const Line& l : s.lines) {
    if (auto it = one.find(l.key); it != one.end()) {
      *it->second = l.value;
    } else if (l.key == "first_day") {
      for (int d = 0; d < 7; ++d)
        if (l.value == kDays[d]) v.firstday = static_cast<std::uint8_t>(d + 1), firstday = true;
      if (!firstday) fail(at(s, l), "first_day must be a day name in English capitals");
    } else {
      fail(at(s, l), "unknown key " + l.key);
    }
  }
  // size() counts bytes, so the value must be exactly two single-byte characters.
  if (v.numchars.size() != 2) fail(s.path, "numeric_characters needs two characters");
  if (!firstday) fail(s.path, "first_day is required");
  return v;
}

lxo::Charset compileCharset(const Source& s) {
  lxo::Charset v;
  v.id = static_cast<std::uint16_t>(s.id);
  v.name = s.name;
  bool form = false;
  for (const Line& l : s.lines) {
    // Each form line resets maxbytes, fixwidth and flags. For table it also refills the table with
    // kUnmapped, which discards any map lines that came before it.
    if (l.key == "form") {
      static const std::map<std::string, std::uint8_t> kForms = {
          {"table", lxo::kTable}, {"utf8", lxo::kUtf8}, {"al32utf8", lxo::kAl32Utf8}};
      auto it = kForms.find(l.value);
      if (it == kForms.end()) fail(at(s, l), "form is table, utf8 or al32utf8");
      v.form = it->second;
      form = true;
      if (v.form == lxo::kTable) {
        v.maxbytes = 1;
        v.fixwidth = 1;
        v.flags = lxo::kCsFixed;
        v.table.assign(256, lxo::kUnmapped);
      } else {
        // utf8 allows up to 3 bytes per character and al32utf8 up to 4. Neither form uses a byte
        // table.
        v.maxbytes = v.form == lxo::kUtf8 ? 3 : 4;
        v.fixwidth = 0;
        v.flags = lxo::kCsMultibyte | lxo::kCsUnicode;
      }
    } else if (l.key == "map") {
      // map XX[-YY] UUUU: bytes XX..YY stand for code points UUUU onwards.
      auto w = words(l.value);
      // A map is only accepted once form table has been seen, because only then does the 256-entry
      // table exist.
      if (!form || v.form != lxo::kTable || w.size() != 2)
        fail(at(s, l), "map XX[-YY] UUUU after form table");
      unsigned long a, b;
      rangeOf(s, l, w[0], a, b);
      unsigned long u = hexOf(s, l, w[1]);
      // Example: "map 80-9F 0410" maps byte 0x80 to U+0410 through byte 0x9F to U+042F. The check
      // keeps the last code point at or below 0x10FFFF, and later maps overwrite earlier ones for
      // the same bytes.
      if (b > 0xFF || u + (b - a) > 0x10FFFF) fail(at(s, l), "out of range");
      for (unsigned long x = a; x <= b; ++x) v.table[x] = static_cast<std::uint32_t>(u + x - a);
    } else {
      fail(at(s, l), "unknown key " + l.key);
    }
  }
  if (!form) fail(s.path, "form is required");
  return v;
}

// Letters combine into one mask, and U and L also set alpha. For example "UP" gives
// upper|alpha|punct, and an empty string gives 0.
std::uint16_t classFlags(const Source& s, const Line& l, const std::string& t) {
  std::uint16_t f = 0;
  for (char c : t) {
    switch (c) {
      case 'A':
        f |= lxo::kClAlpha;
        break;
      case 'D':
        f |= lxo::kClDigit;
        break;
      case 'S':
        f |= lxo::kClSpace;
        break;
      case 'U':
        f |= lxo::kClUpper | lxo::kClAlpha;
        break;
      case 'L':
        f |= lxo::kClLower | lxo::kClAlpha;
        break;
      case 'P':
        f |= lxo::kClPunct;
        break;
      default:
        fail(at(s, l), std::string("unknown class letter ") + c);
    }
  }
  return f;
}

// The header id and name are not used here; each line adds exactly one ClassRange.
lxo::Classes compileClasses(const Source& s) {
  lxo::Classes v;
  for (const Line& l : s.lines) {
    // range FROM[-TO] FLAGS [DELTA]  |  alternate FROM-TO
    auto w = words(l.value);
    lxo::ClassRange r;
    unsigned long a, b;
    if (l.key == "range" && (w.size() == 2 || w.size() == 3)) {
      rangeOf(s, l, w[0], a, b);
      r.flags = classFlags(s, l, w[1]);
      // DELTA is a signed decimal number, unlike FROM and TO, which are hexadecimal.
      if (w.size() == 3) r.delta = std::stoi(w[2]);
    } else if (l.key == "alternate" && w.size() == 1) {
      rangeOf(s, l, w[0], a, b);
      // An alternate range carries all three flags at once, with alternate set to 1.
      r.flags = lxo::kClAlpha | lxo::kClUpper | lxo::kClLower;
      r.alternate = 1;
    } else {
      fail(at(s, l), "expected range FROM[-TO] FLAGS [DELTA] or alternate FROM-TO");
    }
    r.from = static_cast<std::uint32_t>(a);
    r.to = static_cast<std::uint32_t>(b);
    // Each FROM must be greater than the previous TO. For example, after 41-5A a range starting at
    // 5A fails and one starting at 5B passes.
    if (!v.ranges.empty() && v.ranges.back().to >= r.from)
      fail(at(s, l), "ranges must be ascending and disjoint");
    v.ranges.push_back(r);
  }
  return v;
}

// The file name comes from lxo::file_name, and trunc replaces any existing file. Checking the
// stream after the write catches an open failure as well as a write failure.
void write(const std::string& dir, std::uint16_t type, std::uint16_t id,
           const std::vector<std::uint8_t>& bytes) {
  std::string path = dir + "/" + lxo::file_name(type, id);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) fail(path, "cannot write");
}

int run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: nlbc <output directory> <source>...\n");
    return 2;
  }
  std::string out = argv[1];
  std::vector<Source> srcs;
  // Every source is read before anything is compiled, so a read or header error stops the run
  // before any file is written.
  for (int i = 2; i < argc; ++i) srcs.push_back(readSource(argv[i]));

  // If two territories share a name, the later one's id is kept in this map.
  std::map<std::string, unsigned> terrs;
  for (const Source& s : srcs)
    if (s.kind == "territory") terrs[s.name] = static_cast<unsigned>(s.id);

  lxo::Boot boot;
  const Source* bootSrc = nullptr;
  // seen is keyed by (type, id), so the same id may be reused across languages, territories and
  // charsets but not within one type.
  std::map<std::pair<int, unsigned long>, std::string> seen;
  // enter rejects a duplicate id before writing. It then writes the object file and records a boot
  // entry holding the type, id, byte size and name.
  auto enter = [&](const Source& s, std::uint8_t type, const std::vector<std::uint8_t>& bytes) {
    if (!seen.emplace(std::pair{type, s.id}, s.name).second)
      fail(s.path, "duplicate id " + std::to_string(s.id));
    write(out, type, static_cast<std::uint16_t>(s.id), bytes);
    boot.entries.push_back(
        {type, static_cast<std::uint16_t>(s.id), static_cast<std::uint32_t>(bytes.size()), s.name});
  };
  for (const Source& s : srcs) {
    if (s.kind == "language") {
      enter(s, lxo::kLanguage, lxo::put_language(compileLanguage(s, terrs)));
    } else if (s.kind == "territory") {
      enter(s, lxo::kTerritory, lxo::put_territory(compileTerritory(s)));
    } else if (s.kind == "charset") {
      enter(s, lxo::kCharset, lxo::put_charset(compileCharset(s)));
    } else if (s.kind == "classes") {
      // A classes object always gets id 0 and no boot entry, so a second classes source overwrites
      // the first one's file.
      write(out, lxo::kClass, 0, lxo::put_classes(compileClasses(s)));
    } else if (s.kind == "boot") {
      // The boot lines are handled only after this loop, because their names must match entries
      // from every other source. If several boot sources are given, the last one is used.
      bootSrc = &s;
    } else {
      fail(s.path, "unknown kind " + s.kind);
    }
  }
  if (!bootSrc) fail("nlbc", "no boot source given");
  // Looks up the first boot entry of the given type whose name equals the line's value, and fails
  // on the boot source's line when none matches.
  auto idOf = [&](int type, const Line& l) -> std::uint16_t {
    for (const auto& e : boot.entries)
      if (e.type == type && e.name == l.value) return e.id;
    fail(at(*bootSrc, l), "unknown name " + l.value);
  };
  for (const Line& l : bootSrc->lines) {
    if (l.key == "default_language") {
      boot.deflang = idOf(lxo::kLanguage, l);
    } else if (l.key == "default_territory") {
      boot.defterr = idOf(lxo::kTerritory, l);
    } else if (l.key == "default_charset") {
      boot.defcs = idOf(lxo::kCharset, l);
    } else if (l.key == "sort") {
      // sort <id> <NAME>: a linguistic sort known by name; it has no file.
      auto w = words(l.value);
      if (w.size() != 2) fail(at(*bootSrc, l), "sort <id> <NAME>");
      // The sort id is parsed as decimal and the entry's size is 0, since no file is written for
      // it.
      boot.entries.push_back({lxo::kSort, static_cast<std::uint16_t>(std::stoul(w[0])), 0, w[1]});
    } else {
      fail(at(*bootSrc, l), "unknown key " + l.key);
    }
  }
  // The boot object is written last, once all entries and defaults are known.
  write(out, lxo::kBoot, 0, lxo::put_boot(boot));
  return 0;
}

}  // namespace

// Exit status is 2 for wrong usage, 1 for any thrown error and 0 on success.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nlbc: %s\n", e.what());
    return 1;
  }
}
