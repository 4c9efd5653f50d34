// "updins=": blocks of delimited records turned into INSERT and UPDATE statements
// that run as one transaction. Every statement of a record is built and checked
// before the first of them runs, so a record with a bad value changes nothing; a
// block past a limit or with a name that is no identifier runs nothing at all.
// The rows of an insert record go to the server together, as one statement of
// many rows, so that a record costs one request rather than one a row.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/redori.h"
#include "app/trace.h"

namespace {

constexpr char RECORD_SEP = 127;  // DEL
constexpr char FIELD_SEP = 11;    // vertical tab
constexpr int MAX_RECORDS = 256;
constexpr int MAX_FIELDS = 256;
constexpr int MAX_VALUES = 1024;
// Longest statement head, list and finished statement; longest rendered item.
constexpr std::size_t MAX_TEXT = 32767;
constexpr std::size_t MAX_ITEM = 1023;

bool numeric_column(std::string_view name) {
  static constexpr std::string_view numeric[] = {
      "ID",     "CID",      "PID",    "STATE", "NUM_LOGON_FAIL", "MAX_LOGON_FAIL",
      "INSTID", "SEQUENCE", "SEQINCR"};
  for (std::string_view n : numeric) {
    if (name == n) return true;
  }
  return name.ends_with('_');
}

// Optional sign, digits with an optional decimal point (or a point and digits),
// optional exponent: nothing else may stand bare in the statement.
bool is_number(std::string_view v) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    return i - from;
  };
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < v.size() && v[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == v.size();
}

// Appends the value as it stands in SQL: NULL, a quoted text with its quotes
// doubled, or a checked number. False when a numeric column's value is no number.
bool append_literal(std::string& out, std::string_view value, bool numeric,
                    std::string_view null_token) {
  if (value == null_token) {
    out += "NULL";
  } else if (numeric) {
    if (!is_number(value)) return false;
    out += value;
  } else {
    out += '\'';
    for (std::size_t at; (at = value.find('\'')) != std::string_view::npos;) {
      out.append(value.substr(0, at + 1)).append(1, '\'');
      value.remove_prefix(at + 1);
    }
    out.append(value).append(1, '\'');
  }
  return true;
}

// Appends one item: `prefix`, then "name=" for an update, then the literal. False
// when the value is refused or the item or list grows past its limit (the list is
// then of no further use: the record is refused whole).
bool append_item(std::string& list, std::string_view prefix, const char* name,
                 std::string_view value, bool numeric, std::string_view null_token) {
  const std::size_t from = list.size();
  list += prefix;
  if (name != nullptr) {
    list += name;
    list += '=';
  }
  if (!append_literal(list, value, numeric, null_token)) return false;
  return list.size() - from <= MAX_ITEM && list.size() <= MAX_TEXT;
}

// One part of a table or column name: letters, digits, "_", "$" and "#", or a
// double-quoted name without quotes inside. Names go into the statement as they
// stand, so nothing else may reach it.
bool name_part(std::string_view p) {
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') {
    return p.size() > 2 && p.substr(1, p.size() - 2).find('"') == std::string_view::npos;
  }
  if (p.empty()) return false;
  for (char c : p) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '$' || c == '#';
    if (!ok) return false;
  }
  return true;
}

// A name, optionally with a schema in front of one dot (outside quotes).
bool identifier(std::string_view name) {
  std::size_t dot = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '"') quoted = !quoted;
    if (name[i] == '.' && !quoted) {
      if (dot != std::string_view::npos) return false;
      dot = i;
    }
  }
  if (dot == std::string_view::npos) return name_part(name);
  return name_part(name.substr(0, dot)) && name_part(name.substr(dot + 1));
}

// How many items the in-place split will make of `text`.
std::size_t count_items(std::string_view text, char sep) {
  if (!text.empty() && text.back() == sep) text.remove_suffix(1);
  std::size_t n = 1;
  for (std::size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, at + 1))
    ++n;
  return n;
}

// The items of `text` cut at `sep` after one trailing `sep` is dropped, without
// cutting it: what the in-place split will make of it.
std::vector<std::string_view> items_of(std::string_view text, char sep) {
  if (!text.empty() && text.back() == sep) text.remove_suffix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// The whole block before anything of it runs: no limit passed (records, header
// fields, values of a record) and every table and column name an identifier.
bool block_acceptable(std::string_view arg) {
  if (count_items(arg, RECORD_SEP) > static_cast<std::size_t>(MAX_RECORDS)) return false;
  for (std::string_view record : items_of(arg, RECORD_SEP)) {
    const bool insert = record.starts_with("*I");
    if (!insert && !record.starts_with("*U")) continue;
    const std::size_t semi = record.find(';');
    // Without ";" the record fails as it always did, when its turn comes.
    if (semi == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = items_of(record.substr(0, semi), FIELD_SEP);
    if (fields.size() > static_cast<std::size_t>(MAX_FIELDS)) return false;
    if (count_items(record.substr(semi + 1), FIELD_SEP) > static_cast<std::size_t>(MAX_VALUES))
      return false;
    const std::size_t first_col = insert ? 1 : 2;
    if (fields.size() < first_col) continue;  // an update record without its key count
    if (!identifier(fields[0].substr(2))) return false;
    for (std::size_t c = first_col; c < fields.size(); ++c) {
      if (!identifier(fields[c])) return false;
    }
  }
  return true;
}

enum class built { ok, count_error, data_error };

// The statements of one record, built and checked before the first of them runs.
// Row i's statement is `prefix` followed by its tail: for an insert the prefix is
// the head up to "VALUES " and the tail the parenthesised values, so that rows of
// one record also make one statement of many rows; for an update the tail is the
// whole statement. Kept from record to record, so rows cost no allocation.
struct record_rows {
  std::string prefix;
  std::string tails;
  std::vector<std::size_t> ends;  // where each row's tail ends in `tails`
  std::string set_or_values;      // working lists of the row being built
  std::string where;

  std::size_t rows() const { return ends.size(); }
  std::string_view tail(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(tails).substr(from, ends[i] - from);
  }
  // Row i's statement, as it runs alone.
  const char* statement(std::size_t i, std::string& out) const {
    out.assign(prefix);
    out += tail(i);
    return out.c_str();
  }
};

// The statements of one record's values, one per group of `cols.size()` values.
built build_statements(bool insert, const char* table, int keys,
                       const std::vector<const char*>& cols, char** values, int nvalues,
                       std::string_view null_token, record_rows& out) {
  const std::size_t ncols = cols.size();
  if (static_cast<std::size_t>(nvalues) % ncols != 0) return built::count_error;
  std::vector<bool> numeric(ncols);
  for (std::size_t c = 0; c < ncols; ++c) numeric[c] = numeric_column(cols[c]);

  std::string& head = out.prefix;
  head.clear();
  if (insert) {
    head.append("INSERT INTO ").append(table).append(" (").append(cols[0]);
    for (std::size_t c = 1; c < ncols; ++c) head.append(",").append(cols[c]);
    head += ") VALUES (";
  } else {
    head.append("UPDATE ").append(table).append(" SET");
  }
  if (head.size() > MAX_TEXT) return built::data_error;
  const std::size_t head_size = head.size();
  // An insert's rows share the head but its last "(", which opens each row.
  if (insert) head.pop_back();

  out.tails.clear();
  out.ends.clear();
  std::string& set_or_values = out.set_or_values;
  std::string& where = out.where;
  set_or_values.clear();
  where.clear();
  for (int i = 0; i < nvalues; ++i) {
    const std::size_t c = static_cast<std::size_t>(i) % ncols;
    bool ok;
    if (insert) {
      ok =
          append_item(set_or_values, c == 0 ? "" : ",", nullptr, values[i], numeric[c], null_token);
    } else if (c == 0) {
      ok = append_item(where, "", cols[c], values[i], numeric[c], null_token);
    } else if (static_cast<long>(c) < keys) {
      ok = append_item(where, " AND ", cols[c], values[i], numeric[c], null_token);
    } else {
      ok = append_item(set_or_values, static_cast<long>(c) == keys ? "" : ",", cols[c], values[i],
                       numeric[c], null_token);
    }
    if (!ok) return built::data_error;
    if (c + 1 < ncols) continue;
    std::size_t size;
    if (insert) {
      size = head_size + set_or_values.size() + 1;
      out.tails.append("(").append(set_or_values).append(")");
    } else {
      size = head_size + 1 + set_or_values.size() + 7 + where.size();
      out.tails.append(head).append(" ").append(set_or_values).append(" WHERE ").append(where);
    }
    if (size > MAX_TEXT) return built::data_error;
    out.ends.push_back(out.tails.size());
    set_or_values.clear();
    where.clear();
  }
  if (!insert) head.clear();
  return built::ok;
}

int decimal(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// How many rows from row `first` on make one statement no longer than a row's own
// statement may be: consecutive rows of an insert go to the server together, one
// request instead of one each.
std::size_t rows_together(const record_rows& rows, std::size_t first) {
  std::size_t size = rows.prefix.size() + rows.tail(first).size();
  std::size_t n = 1;
  while (first + n < rows.rows() && size + 1 + rows.tail(first + n).size() <= MAX_TEXT) {
    size += 1 + rows.tail(first + n).size();
    ++n;
  }
  return n;
}

// Runs the rows of one record in order; -1 after the first that fails, with
// `last` the statement it ran. Rows that go together run as one statement without
// a word to the parent. Such a statement stores all of its rows or none, so when
// it fails its rows run again one by one, and the parent hears of the failing row
// exactly as if every row had run alone.
int run_rows(dbstr* db, const record_rows& rows, bool together, std::string& stmt,
             std::string& last) {
  const bool tracing = infotrace != 0 && tracefile != nullptr;
  for (std::size_t r = 0; r < rows.rows();) {
    const std::size_t n = together ? rows_together(rows, r) : 1;
    if (n > 1) {
      for (std::size_t i = r; tracing && i < r + n; ++i)
        DBG("blkupdins", rows.statement(i, stmt), "NA", DBG_NORC);
      stmt.assign(rows.prefix);
      for (std::size_t i = r; i < r + n; ++i) {
        if (i > r) stmt += ',';
        stmt += rows.tail(i);
      }
      const bool ok = oparse(&db->cda, stmt.c_str(), -1, 1, 2) == 0 && oexec(&db->cda) == 0;
      if (tracing) {
        const std::string note = std::to_string(n) + " rows above in one statement";
        DBG("blkupdins", (ok ? note : note + " failed: one by one").c_str(), "NA", ok ? 0 : -1);
      }
      if (ok) {
        r += n;
        rows.statement(r - 1, last);
        continue;
      }
      if (interrupted() != 0) {
        rows.statement(r, last);
        return -1;
      }
    }
    for (const std::size_t end = r + n; r < end; ++r) {
      rows.statement(r, last);
      if (n == 1) DBG("blkupdins", last.c_str(), "NA", DBG_NORC);
      if (exec_db_sql(db, last.c_str()) < 0) return -1;
    }
  }
  return 0;
}

int failed(dbstr* db, const std::string& last) {
  rollback(db);
  DBG("block_update_insert:FAIL", last.c_str(), "NA", -1);
  return -1;
}

int data_error() {
  std::fputs("Error: updins: Data error\n", stdout);
  DBG("block_update_insert:FAIL", "DATA ERROR", "NA", -1);
  return -1;
}

}  // namespace

int get_list(char* text, char sep, char** items, int max) {
  int n = 0;
  char* p = text;
  while (n < max) {
    items[n++] = p;
    char* q = std::strchr(p, sep);
    if (q == nullptr) break;
    *q = '\0';
    p = q + 1;
  }
  return n;
}

void remove_separator(char* text, char sep) {
  std::size_t len = std::strlen(text);
  if (len > 0 && text[len - 1] == sep) text[len - 1] = '\0';
}

int block_update_insert(dbstr* db, char* arg) {
  DBG("block_update_insert", "enter", "NA", DBG_NORC);
  if (db->connected == 0) {
    std::fputs("Error: database is not connected.\n", stdout);
    DBG("block_update_insert", "db not connect, return rc=-1", "NA", -1);
    return -1;
  }
  const std::string_view null_token = db->null_token;
  std::vector<char*> records(MAX_RECORDS);
  std::vector<char*> fields(MAX_FIELDS);
  std::vector<char*> values(MAX_VALUES);
  std::string last;
  std::string stmt;
  record_rows rows;

  if (!block_acceptable(arg)) return data_error();
  remove_separator(arg, RECORD_SEP);
  const int nrecords = get_list(arg, RECORD_SEP, records.data(), MAX_RECORDS);
  for (int r = 0; r < nrecords; ++r) {
    char* record = records[r];
    const bool insert = std::strncmp(record, "*I", 2) == 0;
    if (!insert && std::strncmp(record, "*U", 2) != 0) continue;

    char* semi = std::strchr(record, ';');
    if (semi == nullptr) return insert ? failed(db, last) : data_error();
    *semi = '\0';
    remove_separator(record, FIELD_SEP);
    const int nfields = get_list(record, FIELD_SEP, fields.data(), MAX_FIELDS);
    int keys = 0;
    int first_col = 1;
    if (!insert) {
      if (nfields < 2) return failed(db, last);
      keys = decimal(fields[1]);
      first_col = 2;
    }
    const char* table = fields[0] + 2;
    // A header naming no column has no rows to make of its values.
    if (nfields <= first_col) return data_error();
    std::vector<const char*> cols(fields.begin() + first_col, fields.begin() + nfields);

    char* data = semi + 1;
    remove_separator(data, FIELD_SEP);
    const int nvalues = get_list(data, FIELD_SEP, values.data(), MAX_VALUES);
    switch (build_statements(insert, table, keys, cols, values.data(), nvalues, null_token, rows)) {
      case built::ok:
        break;
      case built::count_error:
        if (insert) return data_error();
        // The argument up to its first cut: for a leading record its marker and table.
        std::printf("Error: Data Error: %s\n", arg);
        return -1;
      case built::data_error:
        return data_error();
    }
    // At message level 2 each row's statement tells its own count of rows.
    if (run_rows(db, rows, insert && db->msglevel <= 1, stmt, last) < 0) return failed(db, last);
  }
  // A commit that fails has stored nothing: it is answered as a failed statement of
  // the block would be, never as success.
  if (commit(db) != 0) {
    if (db->msglevel > 0) std::fputs("\nsql=COMMIT\n", stdout);
    return failed(db, "COMMIT");
  }
  return 0;
}
