// Differential fidelity: random values of every column type are written through
// redori ("exec=", "updins=") into redori-server, and read back through redori
// ("exec=", "sexec=" with windows, flush counts, echo and delimiters) under
// several languages, character sets and date formats. What redori prints is
// compared byte for byte with what the server's database, read directly (the
// SQLite file with SQLite, a PostgreSQL database with psql), says it must be
// under the documented layouts (rules.h). What was written is checked against
// the database the same way. Both engines run the same seed to the same
// expected outputs.
//
// A fixed seed runs in the suite. A larger run, by hand:
//   REDORI_FIDELITY_SEED=<n> REDORI_FIDELITY_ROWS=<n> build/tests/fidelity_test
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../server/client.h"
#include "rules.h"
#include "support/process.h"

namespace {

namespace rt = redori::test;
using namespace fidelity;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}
const std::uint64_t SEED = env_number("REDORI_FIDELITY_SEED", 20261213);
const int ROWS = static_cast<int>(env_number("REDORI_FIDELITY_ROWS", 6));

// A small generator whose sequence is the same on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    s_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return n <= 0 ? 0 : static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  int range(int lo, int hi) { return lo + below(hi - lo + 1); }
  bool chance(int percent) { return below(100) < percent; }

 private:
  std::uint64_t s_;
};

// ---- the server, on a database of its own --------------------------------

// The run's engine: on SQLite the stored values are read from the database
// file, on PostgreSQL by psql from the server's database.
class Server : public srvtest::Server {
 public:
  Server() : srvtest::Server({}, {"demo/demo"}) {}
  std::string connect_line() const { return "connect demo/demo@" + descriptor(); }
  std::string db_file() const { return data_dir() + "/redori.db"; }
};

// ---- sessions -------------------------------------------------------------

struct Nls {
  const char* nls_lang;     // nullptr: unset (the default, AMERICAN_AMERICA.AL32UTF8)
  const char* date_format;  // nullptr: the language's own
  charset cs;
  bool german;   // the language's own date format DD.MM.RR instead of DD-MON-RR
  char decimal;  // the territory's
  std::string model() const {
    if (date_format) return date_format;
    return german ? "DD.MM.RR" : "DD-MON-RR";
  }
  bool full_years() const { return model().find("YYYY") != std::string::npos; }
};

class Redori {
 public:
  Redori(const Server& srv, const Nls& nls) {
    rt::spawn_options o;
    o.cwd = work_.path();
    o.env_changes = {{"ARDEN_HOME", rt::home_path()},
                     {"ANS_ADMIN", admin_.path()},
                     {"HOME", work_.path()},
                     {"KESTRAVIN_TRACE", std::nullopt},
                     {"SELVANTO_TRACE", std::nullopt},
                     {"NLS_NUMERIC_CHARACTERS", std::nullopt},
                     {"NLS_DATE_LANGUAGE", std::nullopt},
                     {"NLS_LANG", std::nullopt},
                     {"NLS_DATE_FORMAT", std::nullopt}};
    if (nls.nls_lang) o.env_changes["NLS_LANG"] = nls.nls_lang;
    if (nls.date_format) o.env_changes["NLS_DATE_FORMAT"] = nls.date_format;
    p_ = std::make_unique<rt::process>(rt::bin_path("redori"), o);
    EXPECT_EQ(p_->read_until_prompt(), "");
    EXPECT_EQ(run(srv.connect_line()), "Connected.\n");
  }
  ~Redori() {
    run("EXIT");
    p_->read_to_end();
    p_->wait();
  }
  std::string run(const std::string& line) { return p_->command(line).value_or("<no answer>"); }

 private:
  rt::temp_dir admin_, work_;
  std::unique_ptr<rt::process> p_;
};

// ---- columns and values ---------------------------------------------------

enum class kind { varchar, character, number, integer, real, date_, long_, raw };

struct Column {
  std::string name;
  kind k;
  int size = 0;  // VARCHAR2, CHAR, RAW: bytes; NUMBER: precision (0: none)
  int scale = no_scale;
  std::string decl() const {
    const std::string n = std::to_string(size);
    switch (k) {
      case kind::varchar:
        return "VARCHAR2(" + n + ")";
      case kind::character:
        return size == 1 ? "CHAR" : "CHAR(" + n + ")";
      case kind::number:
        if (size == 0) return "NUMBER";
        return scale == 0 ? "NUMBER(" + n + ")" : "NUMBER(" + n + "," + std::to_string(scale) + ")";
      case kind::integer:
        return "INTEGER";
      case kind::real:
        return "REAL";
      case kind::date_:
        return "DATE";
      case kind::long_:
        return "LONG";
      case kind::raw:
        return "RAW(" + n + ")";
    }
    return "";
  }
  // The width of the plain layout: the describe size (DATE 9, LONG 0).
  int width() const {
    switch (k) {
      case kind::varchar:
      case kind::character:
      case kind::raw:
        return size;
      case kind::date_:
        return 9;
      case kind::long_:
        return 0;
      default:
        return 22;
    }
  }
};

// One value as written: what goes into the statement and what the database must
// then hold (nullopt: NULL).
struct Cell {
  bool null = true;
  text t;              // VARCHAR2, CHAR, LONG
  std::string number;  // NUMBER, REAL, INTEGER as written
  date d{};
  std::string raw;    // bytes
  bool bare = false;  // a number written as a bare literal
};

// Characters to draw text from, by client character set.
const std::vector<char32_t>& repertoire(charset cs) {
  static const std::vector<char32_t> ascii = [] {
    std::vector<char32_t> v;
    for (char32_t c = 0x20; c < 0x7F; ++c) v.push_back(c);
    return v;
  }();
  static const std::vector<char32_t> latin1 = [] {
    std::vector<char32_t> v = ascii;
    for (char32_t c = 0xA0; c <= 0xFF; ++c) v.push_back(c);
    return v;
  }();
  static const std::vector<char32_t> unicode = [] {
    std::vector<char32_t> v = latin1;
    for (char32_t c : {0x20AC, 0x0152, 0x0394, 0x03C9, 0x0416, 0x05D0, 0x4E2D, 0x6587, 0x3042,
                       0xFB01, 0x1F600, 0x1F4A9, 0x10348, 0x1D11E, 0x20BB7})
      v.push_back(c);
    return v;
  }();
  return cs == charset::al32utf8 ? unicode : cs == charset::we8iso8859p1 ? latin1 : ascii;
}

std::size_t utf8_len(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Text of exactly `bytes` bytes as stored (UTF-8), mostly ASCII with the set's
// other characters mixed in; "~^" (the null token) never occurs as a whole value.
text make_text(Rng& r, charset cs, std::size_t bytes) {
  const auto& rep = repertoire(cs);
  const int wide = r.below(3) * 20;  // percent of non-ASCII characters
  text t;
  std::size_t used = 0;
  while (used < bytes) {
    char32_t c = rep[static_cast<std::size_t>(r.below(95))];
    if (rep.size() > 95 && r.chance(wide))
      c = rep[95 + static_cast<std::size_t>(r.below(static_cast<int>(rep.size()) - 95))];
    if (utf8_len(c) > bytes - used) c = static_cast<char32_t>('a' + r.below(26));
    if (c == '^') c = '=';
    t += c;
    used += utf8_len(c);
  }
  return t;
}

std::string digits(Rng& r, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + r.below(10));
  if (!s.empty() && s[0] == '0') s[0] = static_cast<char>('1' + r.below(9));
  return s;
}

// A number the column accepts, in one of the forms a user writes.
std::string make_number(Rng& r, const Column& c) {
  for (;;) {
    std::string w = r.chance(40) ? "-" : "";
    const int form = r.below(8);
    if (c.size == 0 && form == 0) {  // 40 significant digits with a fraction
      const std::string d = digits(r, 40);
      const int point = r.range(1, 39);
      w += d.substr(0, static_cast<std::size_t>(point)) + "." +
           d.substr(static_cast<std::size_t>(point));
    } else if (c.size == 0 && form == 1) {  // huge
      w += digits(r, r.range(1, 40)) + "e" + std::to_string(r.range(40, 85));
    } else if (c.size == 0 && form == 2) {  // tiny
      w += "0." + digits(r, r.range(1, 40)) + "e-" + std::to_string(r.range(20, 129));
    } else if (form == 3) {  // an integer of up to the column's digits
      w += digits(r, r.range(1, c.size ? std::min(c.size - std::max(c.scale, 0), 38) : 38));
    } else if (form == 4) {
      w +=
          "0." + std::string(static_cast<std::size_t>(r.below(6)), '0') + digits(r, r.range(1, 12));
    } else {
      w += digits(r, r.range(1, 12)) + "." + digits(r, r.range(1, 12));
    }
    if (number_stored(w, c.size, c.scale)) return w;
  }
}

// A double with at most 15 significant digits, written as a literal.
std::string make_real(Rng& r) {
  std::string w = r.chance(40) ? "-" : "";
  const std::string d = digits(r, r.range(1, 15));
  return w + d.substr(0, 1) + (d.size() > 1 ? "." + d.substr(1) : "") + "e" +
         std::to_string(r.range(-140, 140));
}

bool leap(int y) {
  return y < 1583 ? y % 4 == 0 : (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0));
}

date make_date(Rng& r, bool full_years, bool with_time = true) {
  date d{};
  d.year =
      full_years ? (r.chance(50) ? r.range(1, 9999) : r.range(1900, 2100)) : r.range(1950, 2049);
  d.month = r.range(1, 12);
  const int days[] = {31, leap(d.year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  d.day = r.range(1, days[d.month - 1]);
  if (d.year == 1582 && d.month == 10 && d.day >= 5 && d.day <= 14) d.day = 15;
  d.hour = r.range(0, 23);
  d.minute = r.range(0, 59);
  d.second = r.range(0, 59);
  if (!with_time) d.hour = d.minute = d.second = 0;
  return d;
}

// Lengths that matter on the way: the one-byte length limit (252/253), the
// 1023-byte cut, the column's own size.
const std::vector<std::size_t> EDGE_LENGTHS = {0,   1,   251,  252,  253,  254,
                                               255, 256, 1022, 1023, 1024, 1025};

// Dates keep to what the session's format can say: years of two digits stay in
// 1950..2049, a format without a time gets midnight.
struct DateRange {
  bool full_years = true;
  bool with_time = true;
};

Cell make_cell(Rng& r, const Column& c, charset cs, DateRange dr, int row, std::size_t max_text) {
  Cell v;
  if (c.k == kind::integer) {
    v.null = false;
    v.number = std::to_string(row);
    return v;
  }
  if (r.chance(12)) return v;  // NULL
  v.null = false;
  switch (c.k) {
    case kind::varchar:
    case kind::character:
    case kind::long_: {
      std::size_t cap = c.k == kind::long_ ? max_text : std::min<std::size_t>(c.size, max_text);
      std::size_t len = static_cast<std::size_t>(r.below(static_cast<int>(cap) + 1));
      if (r.chance(50)) {
        const std::size_t e =
            EDGE_LENGTHS[static_cast<std::size_t>(r.below(static_cast<int>(EDGE_LENGTHS.size())))];
        len = std::min(e, cap);
      } else if (r.chance(30)) {
        len = cap;
      }
      v.t = make_text(r, cs, len);
      break;
    }
    case kind::number:
      v.number = make_number(r, c);
      break;
    case kind::real:
      v.number = make_real(r);
      break;
    case kind::date_:
      v.d = make_date(r, dr.full_years, dr.with_time);
      break;
    case kind::raw: {
      const int n = r.range(1, c.size);
      for (int i = 0; i < n; ++i) v.raw += static_cast<char>(r.below(256));
      break;
    }
    case kind::integer:
      break;
  }
  return v;
}

std::string hex(std::string_view bytes, bool lower = false) {
  const char* h = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += h[b >> 4];
    out += h[b & 15];
  }
  return out;
}

std::string doubled_quotes(std::string_view s) {
  std::string out;
  for (char ch : s) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  return out;
}

// The value as a literal of an "exec=" statement in the client's character set.
std::string literal(const Cell& v, const Column& c, const Nls& nls) {
  if (v.null) return "NULL";
  switch (c.k) {
    case kind::varchar:
    case kind::character:
    case kind::long_:
      return "'" + doubled_quotes(encode(v.t, nls.cs)) + "'";
    case kind::number:
      return v.bare ? v.number : "'" + v.number + "'";
    case kind::integer:
    case kind::real:
      return v.number;
    case kind::date_:
      return "'" + stored_date(v.d) + "'";
    case kind::raw:
      return "'" + hex(v.raw, true) + "'";
  }
  return "NULL";
}

// The value as "updins=" data: text as it stands, dates in the session's format.
std::string updins_value(const Cell& v, const Column& c, const Nls& nls) {
  if (v.null) return "~^";
  switch (c.k) {
    case kind::varchar:
    case kind::character:
    case kind::long_:
      return encode(v.t, nls.cs);
    case kind::number:
    case kind::integer:
    case kind::real:
      return v.number;
    case kind::date_:
      return encode(format_date(v.d, nls.model()), nls.cs);
    case kind::raw:
      return hex(v.raw);
  }
  return "~^";
}

// ---- what the database holds ----------------------------------------------

struct Stored {
  int type = SQLITE_NULL;
  std::string bytes;  // text or blob
  std::int64_t integer = 0;
  double real = 0;
};
using Table = std::vector<std::vector<Stored>>;  // rows by ID, then columns

Table read_table_pg(const Server& srv, const std::string& table, const std::vector<Column>& cols);

Table read_table(const Server& srv, const std::string& table, const std::vector<Column>& cols) {
  if (Server::on_postgresql()) return read_table_pg(srv, table, cols);
  sqlite3* db = nullptr;
  Table out;
  if (sqlite3_open_v2(srv.db_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << srv.db_file();
    sqlite3_close(db);
    return out;
  }
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + cols[i].name;
  sql += " FROM " + table + " ORDER BY ID";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<Stored> row;
      for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
        Stored s;
        s.type = sqlite3_column_type(st, i);
        if (s.type == SQLITE_INTEGER) s.integer = sqlite3_column_int64(st, i);
        if (s.type == SQLITE_FLOAT) s.real = sqlite3_column_double(st, i);
        if (s.type == SQLITE_TEXT || s.type == SQLITE_BLOB) {
          const void* p = s.type == SQLITE_TEXT
                              ? static_cast<const void*>(sqlite3_column_text(st, i))
                              : sqlite3_column_blob(st, i);
          s.bytes.assign(static_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
        }
        row.push_back(std::move(s));
      }
      out.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(nib(h[i]) * 16 + nib(h[i + 1]));
  return out;
}

// PostgreSQL's numeric text without the zeros its scale keeps ("12.50"): the
// same digits in the stored form of the rules.
std::string numeric_digits(std::string s) {
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

// The calendar date of a Julian day number: Julian before 15 October 1582,
// Gregorian from then on (Meeus' reckoning, astronomical years).
date from_day_number(long jd) {
  long a = jd;
  if (jd >= 2299161) {
    const long alpha =
        static_cast<long>(std::floor((static_cast<double>(jd) - 1867216.25) / 36524.25));
    a = jd + 1 + alpha - alpha / 4;
  }
  const long b = a + 1524;
  const long c = static_cast<long>(std::floor((static_cast<double>(b) - 122.1) / 365.25));
  const long d = static_cast<long>(std::floor(365.25 * static_cast<double>(c)));
  const long e = static_cast<long>(std::floor(static_cast<double>(b - d) / 30.6001));
  date out{};
  out.day =
      static_cast<int>(b - d - static_cast<long>(std::floor(30.6001 * static_cast<double>(e))));
  out.month = static_cast<int>(e < 14 ? e - 1 : e - 13);
  out.year = static_cast<int>(out.month > 2 ? c - 4716 : c - 4715);
  return out;
}

// The same table read by psql from the server's PostgreSQL database, each value
// in PostgreSQL's own text form (a numeric with its digits, a timestamp as its
// Julian day number and time, for the calendar is the dialect's, not
// PostgreSQL's), sent as hexadecimal so that no byte of it is taken for psql's
// separators, and taken as SQLite would hold it.
Table read_table_pg(const Server& srv, const std::string& table, const std::vector<Column>& cols) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const std::string& c = cols[i].name;
    const std::string text =
        cols[i].k == kind::date_ ? "to_char(" + c + ", 'J HH24:MI:SS')" : "concat(" + c + ")";
    sql += (i ? ", " : "") + std::string("CASE WHEN ") + c + " IS NULL THEN 'NULL' ELSE " +
           (cols[i].k == kind::raw ? "encode(" + c + ", 'hex')"
                                   : "encode(convert_to(" + text + ", 'UTF8'), 'hex')") +
           " END";
  }
  sql += " FROM " + table + " ORDER BY ID";
  Table out;
  for (const std::string& line : srv.psql(sql)) {
    std::vector<Stored> row;
    std::size_t at = 0;
    for (const Column& c : cols) {
      const std::size_t bar = std::min(line.find('|', at), line.size());
      const std::string_view field = std::string_view(line).substr(at, bar - at);
      at = bar + 1;
      Stored s;
      if (field != "NULL") {
        s.bytes = unhex(field);
        s.type = c.k == kind::raw ? SQLITE_BLOB : SQLITE_TEXT;
        if (c.k == kind::integer) {
          s.type = SQLITE_INTEGER;
          s.integer = std::stoll(s.bytes);
        } else if (c.k == kind::real) {
          s.type = SQLITE_FLOAT;
          s.real = std::strtod(s.bytes.c_str(), nullptr);
        } else if (c.k == kind::number) {
          s.bytes = numeric_digits(s.bytes);
        } else if (c.k == kind::date_) {
          date d = from_day_number(std::stol(s.bytes));
          std::sscanf(s.bytes.c_str() + s.bytes.find(' '), " %d:%d:%d", &d.hour, &d.minute,
                      &d.second);
          s.bytes = stored_date(d);
        }
        if (s.type != SQLITE_TEXT && s.type != SQLITE_BLOB) s.bytes.clear();
      }
      row.push_back(std::move(s));
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string shown(std::string_view s, std::size_t max = 120) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < max; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string describe_stored(const Stored& s) {
  switch (s.type) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return "integer " + std::to_string(s.integer);
    case SQLITE_FLOAT: {
      char b[40];
      std::snprintf(b, sizeof b, "real %.17g", s.real);
      return b;
    }
    case SQLITE_TEXT:
      return "text '" + shown(s.bytes) + "'";
    default:
      return "blob " + shown(hex(s.bytes));
  }
}

// What the database must hold after the value was written (empty text: NULL).
Stored expected_stored(const Cell& v, const Column& c) {
  Stored s;
  if (v.null) return s;
  switch (c.k) {
    case kind::varchar:
    case kind::long_:
      if (v.t.empty() && c.k != kind::long_) return s;
      s.type = SQLITE_TEXT;
      s.bytes = utf8(v.t);
      break;
    case kind::character:
      if (v.t.empty()) return s;
      s.type = SQLITE_TEXT;
      s.bytes = utf8(v.t);
      s.bytes.resize(std::max<std::size_t>(s.bytes.size(), static_cast<std::size_t>(c.size)), ' ');
      break;
    case kind::number:
      s.type = SQLITE_TEXT;
      s.bytes = number_stored(v.number, c.size, c.scale).value_or("<refused>");
      break;
    case kind::integer:
      s.type = SQLITE_INTEGER;
      s.integer = std::stoll(v.number);
      break;
    case kind::real:
      s.type = SQLITE_FLOAT;
      s.real = std::strtod(v.number.c_str(), nullptr);
      break;
    case kind::date_:
      s.type = SQLITE_TEXT;
      s.bytes = stored_date(v.d);
      break;
    case kind::raw:
      s.type = SQLITE_BLOB;
      s.bytes = v.raw;
      break;
  }
  return s;
}

bool same_stored(const Stored& got, const Stored& want) {
  if (got.type != want.type) return false;
  if (got.type == SQLITE_INTEGER) return got.integer == want.integer;
  // SQLite's own reading of a decimal literal may land one step beside the
  // nearest double; the binary double is SQLite's business, not ours.
  if (got.type == SQLITE_FLOAT)
    return got.real == want.real || std::nextafter(want.real, got.real) == got.real;
  return got.bytes == want.bytes;
}

// ---- what a parent must read ----------------------------------------------

constexpr std::size_t VALUE_CUT = 1023;  // text values and the LONG of "exec="

// The value's text as the client receives it; nullopt for NULL.
std::optional<std::string> value_text(const Stored& s, const Column& c, const Nls& nls) {
  switch (s.type) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return number_text_integer(s.integer, nls.decimal);
    case SQLITE_FLOAT:
      return number_text_real(s.real, nls.decimal);
    case SQLITE_BLOB:
      return hex(s.bytes);
    default:
      break;
  }
  if (c.k == kind::number) return number_text_column(s.bytes, nls.decimal);
  if (c.k == kind::date_) {
    if (auto d = parse_stored_date(s.bytes)) return encode(format_date(*d, nls.model()), nls.cs);
  }
  return to_client(s.bytes, nls.cs);
}

// Expected output with a label for every piece, so that a difference is told by
// the row and column it falls in.
struct Expect {
  std::string bytes;
  std::vector<std::pair<std::size_t, std::string>> labels;  // start offset, label
  void add(std::string_view s, const std::string& label) {
    labels.emplace_back(bytes.size(), label);
    bytes += s;
  }
};

void check(const std::string& what, const std::string& got, const Expect& want) {
  if (got == want.bytes) return;
  std::size_t at = 0;
  while (at < got.size() && at < want.bytes.size() && got[at] == want.bytes[at]) ++at;
  // The piece the difference falls in, whole as expected and as much as was read.
  std::string where = "start";
  std::size_t from = 0, to = want.bytes.size();
  for (std::size_t i = 0; i < want.labels.size(); ++i) {
    if (want.labels[i].first > at) break;
    where = want.labels[i].second;
    from = want.labels[i].first;
    to = i + 1 < want.labels.size() ? want.labels[i + 1].first : want.bytes.size();
  }
  const std::string_view piece = std::string_view(want.bytes).substr(from, to - from);
  const std::string_view read =
      std::string_view(got).substr(std::min(from, got.size()), piece.size() + 40);
  ADD_FAILURE() << what << "\n  first difference at byte " << at << ", in " << where
                << "\n  expected: " << shown(piece, 200) << "\n  got:      " << shown(read, 200)
                << "\n  lengths: expected " << want.bytes.size() << ", got " << got.size()
                << " (seed " << SEED << ")";
}

struct Window {
  int skip = -1, count = -1;  // -1: no window
  int flush = 0;
  bool echo = false;
  std::string cd = "~|", rd = ";";
};

Window make_window(Rng& r, int rows) {
  Window w;
  if (r.chance(60)) {
    w.skip = r.below(rows + 2);
    w.count = r.below(rows + 1);
  }
  w.flush = r.chance(50) ? 0 : r.range(1, 4);
  w.echo = r.chance(30);
  static const std::pair<const char*, const char*> delims[] = {
      {"~|", ";"}, {"|", "<EOR>"}, {"\t", "#"}};
  const auto& d = delims[r.below(3)];
  w.cd = d.first;
  w.rd = d.second;
  return w;
}

Expect delimited(const std::vector<Column>& cols, const Table& t, const Nls& nls, const Window& w) {
  Expect e;
  if (w.echo) {
    std::string names;
    for (const auto& c : cols) names += c.name + w.cd;
    e.add(names + w.rd, "the name line");
  }
  const std::size_t first = w.skip > 0 ? static_cast<std::size_t>(w.skip) : 0;
  std::size_t printed = 0;
  for (std::size_t i = first; i < t.size(); ++i) {
    if (w.count > 0 && static_cast<int>(printed) >= w.count) break;
    ++printed;
    for (std::size_t k = 0; k < cols.size(); ++k) {
      std::string v = value_text(t[i][k], cols[k], nls).value_or("");
      if (cols[k].k != kind::long_ && v.size() > VALUE_CUT) v.resize(VALUE_CUT);
      e.add(v + w.cd, "row " + std::to_string(i + 1) + ", column " + cols[k].name + " (" +
                          cols[k].decl() + "), stored " + describe_stored(t[i][k]));
    }
    e.add(w.rd, "row " + std::to_string(i + 1) + ", row delimiter");
    if (w.flush > 0 && printed % static_cast<std::size_t>(w.flush) == 0)
      e.add("\n", "a flush-count newline");
  }
  e.add("\n", "the final newline");
  return e;
}

Expect plain(const std::vector<Column>& cols, const Table& t, const Nls& nls) {
  Expect e;
  std::string names = "\n", dashes;
  for (const auto& c : cols) {
    const long gap = std::labs(static_cast<long>(c.width()) - static_cast<long>(c.name.size()));
    names += c.name + std::string(static_cast<std::size_t>(gap > 0 ? gap : 1), ' ') + " ";
    dashes += std::string(static_cast<std::size_t>(c.width()), '-') + " ";
  }
  e.add(names + "\n" + dashes + "\n", "the header");
  for (std::size_t i = 0; i < t.size(); ++i) {
    e.add("\n", "row " + std::to_string(i + 1) + ", its newline");
    for (std::size_t k = 0; k < cols.size(); ++k) {
      const auto w = static_cast<std::size_t>(cols[k].width());
      const auto v = value_text(t[i][k], cols[k], nls);
      std::string field;
      if (!v) {
        field = std::string(std::max<std::size_t>(w, 1), ' ');
      } else {
        field = v->substr(0, VALUE_CUT);
        if (field.size() < w) field.resize(w, ' ');
      }
      e.add(field + " ", "row " + std::to_string(i + 1) + ", column " + cols[k].name + " (" +
                             cols[k].decl() + "), stored " + describe_stored(t[i][k]));
    }
  }
  e.add("\n", "the final newline");
  return e;
}

// Reads the table back through every column on its own and all together, in both
// layouts; "what" names the case.
void read_back(Redori& p, const Server& srv, const std::string& table,
               const std::vector<Column>& cols, const Nls& nls, Rng& r, const std::string& what) {
  const Table all = read_table(srv, table, cols);
  auto one = [&](const std::vector<std::size_t>& pick) {
    std::vector<Column> sel;
    Table t(all.size());
    std::string list;
    for (std::size_t k : pick) {
      sel.push_back(cols[k]);
      list += (list.empty() ? "" : ", ") + cols[k].name;
      for (std::size_t i = 0; i < all.size(); ++i) t[i].push_back(all[i][k]);
    }
    const std::string q = "SELECT " + list + " FROM " + table + " ORDER BY ID";
    check(what + ": exec=" + q, p.run("exec=" + q), plain(sel, t, nls));
    const Window w = make_window(r, static_cast<int>(t.size()));
    p.run("setflush=" + std::to_string(w.flush));
    p.run(std::string("setecho=") + (w.echo ? "1" : "0"));
    p.run("setcd=" + w.cd);
    p.run("setrd=" + w.rd);
    const std::string win =
        w.skip >= 0 ? std::to_string(w.skip) + ";" + std::to_string(w.count) + ";" : "";
    check(what + ": sexec=" + win + q + " (flush " + std::to_string(w.flush) + ", echo " +
              std::to_string(w.echo) + ", delimiters '" + shown(w.cd) + "' '" + shown(w.rd) + "')",
          p.run("sexec=" + win + q), delimited(sel, t, nls, w));
  };
  for (std::size_t k = 1; k < cols.size(); ++k) one({0, k});
  std::vector<std::size_t> every;
  for (std::size_t k = 0; k < cols.size(); ++k) every.push_back(k);
  if (cols.size() > 2) one(every);
}

// Checks that the database holds what was written.
void check_stored(const Server& srv, const std::string& table, const std::vector<Column>& cols,
                  const std::vector<std::vector<Cell>>& rows, const std::string& what) {
  // Rows by their ID (column 0), so that a row missing is told as such.
  const Table t = read_table(srv, table, cols);
  std::size_t at = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t id = std::stoll(rows[i][0].number);
    while (at < t.size() && t[at][0].integer < id) ++at;
    if (at == t.size() || t[at][0].integer != id) {
      ADD_FAILURE() << what << ": row " << id << " is not in " << table << " (seed " << SEED << ")";
      continue;
    }
    for (std::size_t k = 0; k < cols.size(); ++k) {
      const Stored want = expected_stored(rows[i][k], cols[k]);
      EXPECT_TRUE(same_stored(t[at][k], want))
          << what << ": row " << id << ", column " << cols[k].name << " (" << cols[k].decl()
          << ")\n  stored:   " << describe_stored(t[at][k])
          << "\n  expected: " << describe_stored(want) << "\n  (seed " << SEED << ")";
    }
  }
}

std::string create_table(const std::string& table, const std::vector<Column>& cols) {
  std::string s = "CREATE TABLE " + table + " (";
  for (std::size_t k = 0; k < cols.size(); ++k)
    s += (k ? ", " : "") + cols[k].name + " " + cols[k].decl();
  return s + ")";
}

std::string insert_statement(const std::string& table, const std::vector<Column>& cols,
                             const std::vector<Cell>& row, const Nls& nls) {
  std::string s = "INSERT INTO " + table + " VALUES (";
  for (std::size_t k = 0; k < cols.size(); ++k)
    s += (k ? ", " : "") + literal(row[k], cols[k], nls);
  return s + ")";
}

// ---- the cases --------------------------------------------------------------

const std::vector<Column> WIDE = {
    {"ID", kind::integer},
    {"V1", kind::varchar, 1},
    {"V252", kind::varchar, 252},
    {"V253", kind::varchar, 253},
    {"V255", kind::varchar, 255},
    {"V256", kind::varchar, 256},
    {"V4000", kind::varchar, 4000},
    {"C1", kind::character, 1},
    {"C20", kind::character, 20},
    {"N", kind::number, 0, no_scale},
    {"N38", kind::number, 38, 0},
    {"N10_2", kind::number, 10, 2},
    {"N6_M2", kind::number, 6, -2},
    {"R", kind::real},
    {"D", kind::date_},
    {"RW1", kind::raw, 1},
    {"RW300", kind::raw, 300},
    {"RW600", kind::raw, 600},
};
const std::vector<Column> LONGS = {{"ID", kind::integer}, {"L", kind::long_}};

// Values every run has, beside the random ones.
std::vector<std::vector<Cell>> fixed_rows(Rng& r, const std::vector<Column>& cols, charset cs,
                                          bool full_years) {
  std::vector<std::vector<Cell>> rows;
  const std::vector<std::string> numbers = {"0",
                                            "1",
                                            "-1",
                                            "12345678901234567890123456789012345678",
                                            "-99999999999999999999999999999999999999",
                                            "1234567890123456789012345678901234567.891",
                                            "0.1234567890123456789012345678901234567891",
                                            "1e-130",
                                            "-1e-130",
                                            "9.999999999999999999999999999999999999999e125",
                                            "-1.5e100",
                                            "1e40",
                                            "1234567890123456789012",
                                            "12345678901234567890123",
                                            "-0.5",
                                            "0.000001"};
  const std::vector<std::string> reals = {"0.1",    "-2.5e-7",         "1e300",
                                          "1e-300", "123456789012345", "0.5"};
  const std::vector<date> dates = {
      {2024, 2, 29, 13, 45, 0}, {2000, 2, 29, 0, 0, 0},     {1999, 12, 31, 23, 59, 59},
      {1950, 1, 1, 0, 0, 0},    {2049, 12, 31, 12, 0, 0},   {1500, 2, 29, 6, 7, 8},
      {1, 1, 1, 0, 0, 0},       {9999, 12, 31, 23, 59, 59}, {1582, 10, 4, 1, 2, 3},
      {1582, 10, 15, 4, 5, 6},  {1066, 10, 14, 9, 30, 0},   {1899, 12, 31, 23, 59, 59}};
  const std::size_t n = std::max({numbers.size(), EDGE_LENGTHS.size() + 1, dates.size()});
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Cell> row;
    for (const auto& c : cols) {
      Cell v;
      v.null = false;
      switch (c.k) {
        case kind::integer:
          v.number = std::to_string(rows.size() + 1);
          break;
        case kind::varchar:
        case kind::character: {
          // Each edge length in turn, the column's own size last; NULL beyond.
          std::size_t len =
              i < EDGE_LENGTHS.size() ? EDGE_LENGTHS[i] : static_cast<std::size_t>(c.size);
          if (i > EDGE_LENGTHS.size() || len > static_cast<std::size_t>(c.size)) {
            v.null = true;
            break;
          }
          v.t = make_text(r, cs, len);
          break;
        }
        case kind::number: {
          const std::string& w = numbers[i % numbers.size()];
          if (i >= numbers.size() || !number_stored(w, c.size, c.scale)) {
            v.number = make_number(r, c);
          } else {
            v.number = w;
          }
          break;
        }
        case kind::real:
          v.number = i < reals.size() ? reals[i] : make_real(r);
          break;
        case kind::date_:
          v.d = i < dates.size() && (full_years || (dates[i].year >= 1950 && dates[i].year <= 2049))
                    ? dates[i]
                    : make_date(r, full_years);
          if (i == n - 1) v.null = true;
          break;
        case kind::raw:
          for (int k = 0; k < c.size - static_cast<int>(i % 2); ++k)
            v.raw += static_cast<char>(r.below(256));
          if (i == 0) v.raw.clear();
          if (i == n - 1) v.null = true;
          break;
        case kind::long_:
          break;
      }
      if (c.k == kind::raw && v.raw.empty()) v.null = true;
      row.push_back(std::move(v));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::vector<Cell>> random_rows(Rng& r, const std::vector<Column>& cols, charset cs,
                                           DateRange dr, int first_id, int count,
                                           std::size_t max_text) {
  std::vector<std::vector<Cell>> rows;
  for (int i = 0; i < count; ++i) {
    std::vector<Cell> row;
    for (const auto& c : cols) row.push_back(make_cell(r, c, cs, dr, first_id + i, max_text));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Writes LONG values of any size: the first part with the INSERT, the rest
// appended with UPDATEs, each statement well inside the command line.
void write_long(Redori& p, const std::string& table, int id, const Cell& v, const Nls& nls) {
  if (v.null || v.t.empty()) {
    EXPECT_EQ(p.run("exec=INSERT INTO " + table + " VALUES (" + std::to_string(id) + ", " +
                    (v.null ? "NULL" : "''") + ")"),
              "");
    return;
  }
  std::size_t at = 0;
  bool first = true;
  while (at < v.t.size()) {
    // At most 15000 bytes a part: 30000 with every quote doubled.
    std::size_t n = 0, bytes = 0;
    while (at + n < v.t.size() && bytes + utf8_len(v.t[at + n]) <= 15000)
      bytes += utf8_len(v.t[at + n++]);
    const std::string part = doubled_quotes(encode(v.t.substr(at, n), nls.cs));
    at += n;
    const std::string id_text = std::to_string(id);
    const std::string s =
        first ? "INSERT INTO " + table + " VALUES (" + id_text + ", '" + part + "')"
              : "UPDATE " + table + " SET L = L || '" + part + "' WHERE ID = " + id_text;
    EXPECT_EQ(p.run("exec=" + s), "") << "writing LONG row " << id;
    first = false;
  }
}

std::vector<std::vector<Cell>> long_rows(Rng& r, charset cs) {
  const std::vector<std::size_t> sizes = {0, 1, 1023, 1024, 32767, 32768, 65536, 1u << 20};
  std::vector<std::vector<Cell>> rows;
  auto add = [&](std::optional<std::size_t> size) {
    Cell id, l;
    id.null = false;
    id.number = std::to_string(rows.size() + 1);
    if (size) {
      l.null = false;
      l.t = make_text(r, cs, *size);
    }
    rows.push_back({id, l});
  };
  for (std::size_t s : sizes) add(s);
  add(std::nullopt);
  for (int i = 0; i < ROWS; ++i)
    add(r.chance(15) ? std::nullopt : std::optional<std::size_t>(r.below(70000)));
  return rows;
}

// The sessions a parent reads in: languages, character sets and date formats.
struct ReadCase {
  int no;
  Nls nls;
  const char* what;
};
const std::vector<ReadCase> READ_CASES = {
    {1, {nullptr, nullptr, charset::al32utf8, false, '.'}, "NLS_LANG unset"},
    {2,
     {"AMERICAN_AMERICA.AL32UTF8", "YYYY-MM-DD HH24:MI:SS", charset::al32utf8, false, '.'},
     "UTF-8, a long date format"},
    {3,
     {"GERMAN_GERMANY.WE8ISO8859P1", nullptr, charset::we8iso8859p1, true, ','},
     "Latin-1, the German defaults"},
    {4,
     {"GERMAN_GERMANY.WE8ISO8859P1", "DD MON YYYY HH24:MI:SS", charset::we8iso8859p1, true, ','},
     "Latin-1, German, a long format with month names"},
    {5,
     {"AMERICAN_AMERICA.US7ASCII", "DD-MON-YYYY HH:MI:SS AM", charset::us7ascii, false, '.'},
     "ASCII, a 12-hour format"},
    {6,
     {"GERMAN_GERMANY.AL32UTF8", "DD MON YYYY", charset::al32utf8, true, ','},
     "UTF-8, German, month names"},
};

// One database, written once by a UTF-8 writer, read back in every session:
// every column alone and all together, in both layouts, every value whole (a
// text cut to 1023 bytes, a LONG to its first 1023 in exec=), in the session's
// character set, NUMBER in its text form, DATE in the session's format.
TEST(Fidelity, ReadBackInEverySession) {
  Server srv;
  const Nls writer = READ_CASES[0].nls;
  Rng r(SEED);
  {
    Redori p(srv, writer);
    ASSERT_EQ(p.run("exec=" + create_table("WIDE", WIDE)), "");
    auto wide = fixed_rows(r, WIDE, writer.cs, true);
    auto more =
        random_rows(r, WIDE, writer.cs, DateRange{}, static_cast<int>(wide.size()) + 1, ROWS, 4000);
    wide.insert(wide.end(), more.begin(), more.end());
    for (const auto& row : wide)
      EXPECT_EQ(p.run("exec=" + insert_statement("WIDE", WIDE, row, writer)), "");
    ASSERT_EQ(p.run("exec=" + create_table("LONGS", LONGS)), "");
    const auto longs = long_rows(r, writer.cs);
    for (std::size_t i = 0; i < longs.size(); ++i)
      write_long(p, "LONGS", static_cast<int>(i + 1), longs[i][1], writer);
    EXPECT_EQ(p.run("exec=COMMIT"), "");
    // What the reads are compared with is the database; that it holds what
    // was written is the first check.
    check_stored(srv, "WIDE", WIDE, wide, "the UTF-8 writer, exec=");
    check_stored(srv, "LONGS", LONGS, longs, "the UTF-8 writer, LONG values");
  }
  for (const ReadCase& c : READ_CASES) {
    Rng rc(SEED + static_cast<std::uint64_t>(c.no));
    Redori p(srv, c.nls);
    const std::string what = "read case " + std::to_string(c.no) + " (" + c.what + ")";
    read_back(p, srv, "WIDE", WIDE, c.nls, rc, what);
    read_back(p, srv, "LONGS", LONGS, c.nls, rc, what);
  }
}

// The sessions a parent writes in, with the command it writes through.
struct WriteCase {
  int no;
  Nls nls;
  bool updins;
  const char* what;
};
const std::vector<WriteCase> WRITE_CASES = {
    {1,
     {"AMERICAN_AMERICA.AL32UTF8", nullptr, charset::al32utf8, false, '.'},
     false,
     "UTF-8, exec= INSERT and UPDATE"},
    {2,
     {"AMERICAN_AMERICA.AL32UTF8", "YYYY-MM-DD HH24:MI:SS", charset::al32utf8, false, '.'},
     true,
     "UTF-8, updins= insert and update records"},
    {3,
     {"GERMAN_GERMANY.WE8ISO8859P1", nullptr, charset::we8iso8859p1, true, ','},
     false,
     "Latin-1, exec= INSERT and UPDATE"},
    {4,
     {"GERMAN_GERMANY.WE8ISO8859P1", "DD MON YYYY HH24:MI:SS", charset::we8iso8859p1, true, ','},
     true,
     "Latin-1, updins= with month names"},
    {5,
     {"AMERICAN_AMERICA.US7ASCII", "DD-MON-YYYY HH:MI:SS AM", charset::us7ascii, false, '.'},
     false,
     "ASCII, exec= INSERT and UPDATE"},
    {6,
     {"AMERICAN_AMERICA.US7ASCII", nullptr, charset::us7ascii, false, '.'},
     true,
     "ASCII, updins="},
};

// Columns of the written tables. NB is written as a bare number literal (exec=);
// NB_ ends in "_", so "updins=" writes it bare too; the other numbers are quoted.
const std::vector<Column> WRITTEN = {
    {"ID", kind::integer},
    {"V1", kind::varchar, 1},
    {"V253", kind::varchar, 253},
    {"V256", kind::varchar, 256},
    {"V900", kind::varchar, 900},
    {"C20", kind::character, 20},
    {"N", kind::number, 0, no_scale},
    {"N38", kind::number, 38, 0},
    {"N10_2", kind::number, 10, 2},
    {"NB_", kind::number, 0, no_scale},
    {"D", kind::date_},
    {"RW16", kind::raw, 16},
    {"L", kind::long_},
};

// Values written in the session's character set (and its date format, for
// "updins=") are stored as the characters they are, and read back the same.
void write_case(const WriteCase& c, const Server& srv) {
  Rng r(SEED * 31 + static_cast<std::uint64_t>(c.no));
  Redori p(srv, c.nls);
  const std::string what = "write case " + std::to_string(c.no) + " (" + c.what + ")";
  const std::string table = "W" + std::to_string(c.no);
  ASSERT_EQ(p.run("exec=" + create_table(table, WRITTEN)), "");
  // An updins item holds at most 1023 characters, quotes doubled.
  const std::size_t max_text = c.updins ? 400 : 900;
  const DateRange dr{c.nls.full_years(), c.nls.model().find("HH") != std::string::npos};
  auto rows = random_rows(r, WRITTEN, c.nls.cs, dr, 1, ROWS + 4, max_text);
  for (auto& row : rows) row[9].bare = true;
  if (!c.updins) {
    for (const auto& row : rows)
      EXPECT_EQ(p.run("exec=" + insert_statement(table, WRITTEN, row, c.nls)), "");
    // Each row's values replaced by an UPDATE of every column but the key.
    for (std::size_t i = 0; i < rows.size(); i += 2) {
      auto repl = random_rows(r, WRITTEN, c.nls.cs, dr, static_cast<int>(i + 1), 1, max_text)[0];
      repl[9].bare = true;
      std::string s = "UPDATE " + table + " SET ";
      for (std::size_t k = 1; k < WRITTEN.size(); ++k)
        s += (k > 1 ? ", " : "") + WRITTEN[k].name + " = " + literal(repl[k], WRITTEN[k], c.nls);
      EXPECT_EQ(p.run("exec=" + s + " WHERE ID = " + std::to_string(i + 1)), "");
      rows[i] = repl;
    }
    EXPECT_EQ(p.run("exec=COMMIT"), "");
  } else {
    auto record = [&](bool update, const std::vector<std::vector<Cell>>& rs) {
      std::string h = update ? "*U" + table + "\v1" : "*I" + table;
      for (const auto& col : WRITTEN) h += "\v" + col.name;
      std::string vals;
      for (const auto& row : rs)
        for (std::size_t k = 0; k < WRITTEN.size(); ++k)
          vals += updins_value(row[k], WRITTEN[k], c.nls) + "\v";
      return h + ";" + vals;
    };
    // One command per row: a row that fails takes no other with it.
    for (const auto& row : rows)
      EXPECT_EQ(p.run("updins=" + record(false, std::vector<std::vector<Cell>>{row})), "")
          << what << ", row " << row[0].number;
    for (std::size_t i = 0; i < rows.size(); i += 2) {
      auto repl = random_rows(r, WRITTEN, c.nls.cs, dr, static_cast<int>(i + 1), 1, max_text)[0];
      EXPECT_EQ(p.run("updins=" + record(true, std::vector<std::vector<Cell>>{repl})), "")
          << what << ", row " << i + 1;
      rows[i] = repl;
    }
  }
  check_stored(srv, table, WRITTEN, rows, what);
  read_back(p, srv, table, WRITTEN, c.nls, r, what + ", read back");
}

TEST(Fidelity, WriteInEverySession) {
  Server srv;
  for (const WriteCase& c : WRITE_CASES) write_case(c, srv);
}

// The independent rules themselves, on the examples the documents give.
TEST(Rules, DocumentedExamples) {
  EXPECT_EQ(number_text_real(1 / 3.0, '.'), ".3333333333333333");
  EXPECT_EQ(number_text_real(-0.5, '.'), "-.5");
  EXPECT_EQ(number_text_real(1e20, '.'), "100000000000000000000");
  EXPECT_EQ(number_text_real(-1e50, '.'), "-1.000000000000000000000000000000000E+50");
  EXPECT_EQ(number_text_real(-3.5, ','), "-3,5");
  EXPECT_EQ(number_text_real(1e300, '.'), "~");
  EXPECT_EQ(number_text_real(-1e300, '.'), "-~");
  EXPECT_EQ(number_text_real(1e-300, '.'), "0");
  EXPECT_EQ(number_text_integer(-42, '.'), "-42");
  // A column value the field would round keeps its stored digits.
  EXPECT_EQ(number_text_column("0.1234567890123456789012345678901234567891", '.'),
            ".1234567890123456789012345678901234567891");
  EXPECT_EQ(number_text_column("-1234567890123456789012345678901234567.891", ','),
            "-1234567890123456789012345678901234567,891");
  EXPECT_EQ(number_text_column("10000000000000000000000000000000000000000", '.'),
            "1.0000000000000000000000000000000000E+40");
  EXPECT_EQ(number_stored("12.50", 0, no_scale), "12.5");
  EXPECT_EQ(number_stored("-0.005", 10, 2), "-0.01");
  EXPECT_EQ(number_stored("123456", 6, -2), "123500");
  EXPECT_EQ(number_stored("1e126", 0, no_scale), std::nullopt);
  EXPECT_EQ(number_stored("123456789", 10, 2), std::nullopt);
  EXPECT_EQ(number_stored("1e-131", 0, no_scale), "0");
  const date d{2024, 2, 29, 13, 5, 9};
  EXPECT_EQ(utf8(format_date(d, "DD-MON-RR")), "29-FEB-24");
  EXPECT_EQ(utf8(format_date(d, "DD.MM.RR")), "29.02.24");
  EXPECT_EQ(utf8(format_date({24, 3, 1, 0, 0, 0}, "DD MON YYYY \"T\"HH24")), "01 MAR 0024 T00");
  EXPECT_EQ(utf8(format_date(d, "DD-MON-YYYY HH:MI:SS AM")), "29-FEB-2024 01:05:09 PM");
  EXPECT_EQ(encode(U"a\u00E9\u20AC\U0001F600", charset::we8iso8859p1), "a\xE9??");
  EXPECT_EQ(encode(U"a\u00E9\u20AC", charset::us7ascii), "a??");
  EXPECT_EQ(to_client("\xC3\xA9\xFF", charset::we8iso8859p1), "\xE9?");
}

// Expressions that start from NULL carry the value they end with.
TEST(Expressions, NullFirstArgument) {
  Server srv;
  Redori p(srv, READ_CASES[0].nls);
  struct Case {
    int no;
    std::string select, want;
  };
  const std::vector<Case> cases = {
      {1, "NVL(NULL, 'abc')", "abc~|;\n"},
      {2, "COALESCE(NULL, 'abc')", "abc~|;\n"},
      {3, "NVL(NULL, 5)", "5~|;\n"},
      {4, "NVL(NULL, 'abc'), NVL(NULL, -0.5), NVL('x', NULL)", "abc~|-.5~|x~|;\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p.run("sexec=SELECT " + c.select + " FROM DUAL"), c.want) << "case " << c.no;
}

// A placeholder without a value stops the statement: nothing is written.
TEST(Binds, UnboundPlaceholdersRunNothing) {
  Server srv;
  Redori p(srv, READ_CASES[0].nls);
  const std::vector<Column> cols = {{"ID", kind::integer}, {"V", kind::varchar, 10}};
  ASSERT_EQ(p.run("exec=" + create_table("B", cols)), "");
  ASSERT_EQ(p.run("exec=INSERT INTO B VALUES (1, 'one')"), "");
  ASSERT_EQ(p.run("exec=COMMIT"), "");
  struct Case {
    int no;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {1, "INSERT INTO B VALUES (:id, :v)"},
      {2, "UPDATE B SET V = 'gone' WHERE ID = :1 OR 1=1"},
      {3, "DELETE FROM B WHERE V = :v OR 1=1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p.run("exec=" + c.sql), "\nsql=" + c.sql + "\n") << "case " << c.no;
  ASSERT_EQ(p.run("exec=COMMIT"), "");
  Cell id, v;
  id.null = v.null = false;
  id.number = "1";
  v.t = U"one";
  check_stored(srv, "B", cols, {{id, v}}, "after the unbound statements");
}

// Where the engines' own types would part ways, a client sees one answer: CHAR
// sized and padded in bytes, a negative scale, days of the Julian calendar
// before 15 October 1582, '' into a LONG a text of length 0 (by literal and by
// bind), each as written, fetched and held.
TEST(Dialect, SameAnswersOnEitherEngine) {
  Server srv;
  const Nls nls = READ_CASES[1].nls;  // UTF-8, YYYY-MM-DD HH24:MI:SS
  Redori p(srv, nls);
  const std::vector<Column> cols = {{"ID", kind::integer},
                                    {"C", kind::character, 4},
                                    {"N", kind::number, 6, -2},
                                    {"D", kind::date_},
                                    {"L", kind::long_}};
  ASSERT_EQ(p.run("exec=" + create_table("X", cols)), "");
  struct Insert {
    int no;
    std::string values;
    bool stored;
  };
  const std::vector<Insert> inserts = {
      {1, "1, '\u00e9', 123456, '1500-02-29 06:07:08', ''", true},
      {2, "2, '\u00e9\u00e9', -49, '1582-10-04 23:59:59', NULL", true},
      {3, "3, '\u00e9\u00e9\u00e9', 0, NULL, NULL", false},  // six bytes in four
      {4, "4, 'ab      ', 50, '0001-01-01 00:00:00', 'x'", true},
  };
  for (const Insert& c : inserts) {
    const std::string sql = "INSERT INTO X VALUES (" + c.values + ")";
    EXPECT_EQ(p.run("exec=" + sql), c.stored ? "" : "\nsql=" + sql + "\n") << "insert " << c.no;
  }
  // Through binds: the date in the session's format, the LONG empty.
  EXPECT_EQ(p.run("updins=*IX\vID\vC\vN\vD\vL;5\v\u00fc\v-150\v1066-10-14 09:30:00\v\v"), "");
  EXPECT_EQ(p.run("exec=COMMIT"), "");
  auto text = [](std::string_view v) {
    Stored s;
    s.type = SQLITE_TEXT;
    s.bytes = v;
    return s;
  };
  auto id = [](int v) {
    Stored s;
    s.type = SQLITE_INTEGER;
    s.integer = v;
    return s;
  };
  const Table want = {
      {id(1), text("\u00e9  "), text("123500"), text("1500-02-29 06:07:08"), text("")},
      {id(2), text("\u00e9\u00e9"), text("0"), text("1582-10-04 23:59:59"), Stored{}},
      {id(4), text("ab  "), text("100"), text("0001-01-01 00:00:00"), text("x")},
      {id(5), text("\u00fc  "), text("-200"), text("1066-10-14 09:30:00"), text("")},
  };
  const Table held = read_table(srv, "X", cols);
  ASSERT_EQ(held.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    for (std::size_t k = 0; k < cols.size(); ++k)
      EXPECT_TRUE(same_stored(held[i][k], want[i][k]))
          << "row " << i + 1 << ", column " << cols[k].name << ": held "
          << describe_stored(held[i][k]) << ", expected " << describe_stored(want[i][k]);
  const std::string q = "SELECT ID, C, N, D, L FROM X ORDER BY ID";
  check("exec=" + q, p.run("exec=" + q), plain(cols, want, nls));
  check("sexec=" + q, p.run("sexec=" + q), delimited(cols, want, nls, Window{}));
}

// A table of every typed column can be dropped.
TEST(Tables, DropTypedTable) {
  Server srv;
  Redori p(srv, READ_CASES[0].nls);
  ASSERT_EQ(p.run("exec=" + create_table("DT", WRITTEN)), "");
  EXPECT_EQ(p.run("exec=DROP TABLE DT"), "");
  EXPECT_EQ(p.run("exec=" + create_table("DT", WRITTEN)), "");
}

}  // namespace
