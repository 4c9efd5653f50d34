// Client SQL text into the engine's lexer, rewriter and describe, and the same
// bytes as decimal, date and rowid text. Statements are parsed (twice), never run.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "server/sql/decimal.h"
#include "server/sql/lexer.h"
#include "server/sql/srvsql.h"
#include "server/sql/values.h"

using namespace srvsql;

namespace {

// Builds the database, session and cursor on the first call only; any setup failure aborts, so no
// run ever goes ahead without a table t for statements to name.
Cursor* cursor() {
  static std::unique_ptr<Database> db;
  static std::unique_ptr<Session> session;
  static std::unique_ptr<Cursor> c;
  if (!c) {
    char tmpl[] = "/tmp/srvsql-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    // dir is static because the atexit lambda captures nothing and still has to reach the path.
    static std::string dir = tmpl;
    atexit([] { std::filesystem::remove_all(dir); });
    if (Database::create(std::string(tmpl) + "/db", Limits{}, db) != kOk) abort();
    if (db->open_session(session) != kOk || session->open_cursor(c) != kOk) abort();
    std::unique_ptr<Cursor> ddl;
    if (session->open_cursor(ddl) != kOk ||
        ddl->parse("create table t (a number(5,2), b varchar2(9), c date, d raw(4))") != kOk ||
        ddl->execute() != kOk)
      abort();
  }
  return c.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Every token must lie inside the input.
  const auto toks = detail::lex(in);
  for (const auto& t : toks)
    if (t.pos + t.len > in.size()) abort();
  const auto rw = detail::rewrite(in, toks);
  // Positions in the rewritten text, sampled every 7 bytes including its end, must map back inside
  // the original.
  for (uint32_t off = 0; off <= rw.text.size(); off += 7)
    if (rw.to_original(off) > in.size() || rw.end_to_original(off) > in.size()) abort();
  // The rewritten text is lexed again, and each select item is typed from its token range.
  const auto rtoks = detail::lex(rw.text);
  for (const auto& [a, b] : detail::select_items(rw.text, rtoks))
    detail::type_from_expression(rw.text, rtoks, a, b);

  std::string out;
  // The same bytes are also read as a decimal, a date and a rowid; only crashes count there.
  detail::decimal_normalize(in, 10, 2, out);
  detail::decimal_compare(in, out);
  DateFields d;
  detail::date_from_text(in, d);
  default_date_parser(in, "", d);
  int64_t rowid;
  rowid_parse(in, rowid);

  // Parsed twice: the second time the statement comes from the session's
  // cache, and must be described and refused exactly as the first time.
  Cursor* c = cursor();
  std::string first;
  for (int round = 0; round < 2; ++round) {
    // seen records the parse result, the error offset, the statement type and every column's
    // description, so the two rounds can be compared whole.
    std::string seen = std::to_string(c->parse(in));
    // The reported parse offset may point at most just past the end of the input.
    if (c->outcome().parse_offset > in.size()) abort();
    seen += "@" + std::to_string(c->outcome().parse_offset) + " " + std::to_string(c->stmt_type());
    ColumnInfo info;
    // Columns are numbered from 1, and describing any counted column must succeed.
    for (int i = 1; i <= c->column_count(); ++i) {
      if (c->describe(i, info) != kOk) abort();
      seen += " " + info.name + ":" + std::to_string(info.type) + ":" +
              std::to_string(info.max_size) + ":" + std::to_string(info.precision) + ":" +
              std::to_string(info.scale) + ":" + std::to_string(info.nullable);
    }
    // The second round must produce exactly the first round's string.
    if (round == 0)
      first = std::move(seen);
    else if (seen != first)
      abort();
  }
  return 0;
}
