// Storage forms of the dialect's types and what describe makes of them.
//
// Column types in CREATE TABLE and how SQLite keeps them (the declared type
// that SQLite records is the storage form on the right):
//   VARCHAR2(n), VARCHAR(n)  unchanged          text, at most n bytes
//   CHAR(n)                  CHAR(n) COLLATE RTRIM   text padded to n bytes
//   NUMBER(p,s), DECIMAL, NUMERIC  NUMBER TEXT(p,s) COLLATE redori_number
//                            canonical decimal text, compared by value
//   DATE                     DATE COLLATE redori_date   text "YYYY-MM-DD HH:MM:SS"; a year
//                            before Christ is "-" and 10000 - |year| in 4 digits
//   LONG                     LONG TEXT          text
//   RAW(n)                   RAW BLOB(n)        bytes, at most n
// A statement passes the values it stores in such columns through
// redori_in() to check and convert them; each table with such columns also
// gets two triggers (redori$ins$T, redori$upd$T) that do it for the values no
// statement shows (INSERT ... SELECT, defaults, a client's trigger).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.h"
#include "server/sql/srvsql.h"

namespace srvsql::detail {

// What a declared type means: the describe fields and the check applied when
// a value is stored ('V' length, 'C' pad, 'N' number, 'D' date, 'R' raw, 0 none).
struct TypeInfo {
  uint8_t type = kVarchar2;
  uint32_t size = 4000;
  uint8_t precision = 0;
  int8_t scale = 0;
  char conv = 0;
  int arg1 = 0, arg2 = 0;  // conv arguments: size, or precision and scale
};

// From a declared type as SQLite keeps it (null: the column is an expression).
bool type_from_decltype(const char* decl, TypeInfo& out);

// Declared type of a column named in an expression ("col" or "q.col").
using ColumnResolver =
    std::function<bool(std::string_view qualifier, std::string_view column, TypeInfo& out)>;

// A sensible type for a select-list expression, from its tokens.
TypeInfo type_from_expression(std::string_view sql, const std::vector<Token>& toks,
                              std::size_t first, std::size_t last,
                              const ColumnResolver* resolve = nullptr);

// The canonical stored text of a date (19 or 20 bytes) and back.
std::size_t date_to_text(const DateFields& d, char out[20]);
bool date_from_text(std::string_view s, DateFields& out);
bool date_valid(const DateFields& d);

}  // namespace srvsql::detail
