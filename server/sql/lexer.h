// Tokens of the server's SQL dialect and the rewrites the engine applies before
// SQLite sees a statement. Offsets are byte positions in the text lexed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace srvsql::detail {

enum class Tok : uint8_t { Ident, Quoted, String, Number, Bind, Punct };

struct Token {
  Tok kind;
  uint32_t pos;
  uint32_t len;
};

// Splits the text into tokens; blanks and comments are skipped. An unterminated
// string, quoted name or comment runs to the end of the text (SQLite rejects it).
std::vector<Token> lex(std::string_view sql);

bool ieq(std::string_view a, std::string_view b);  // ASCII, case-insensitive

// A literal the rewrite handed to SQLite as a parameter instead, with the value
// SQLite would have read from its text.
struct Literal {
  enum class Kind : uint8_t { Integer, Real, Text };
  Kind kind = Kind::Integer;
  int64_t integer = 0;
  double real = 0;
  std::string text;
};

// The parameter that stands for literal k is named kLiteralParam followed by k.
inline constexpr std::string_view kLiteralParam = ":redori_lit";

// The rewritten text and how to map its offsets back to the client's text.
struct Rewrite {
  std::string text;
  struct Edit {
    uint32_t orig_pos, orig_len, new_pos, new_len;
  };
  std::vector<Edit> edits;        // in text order
  bool for_update = false;        // a trailing FOR UPDATE clause was taken out
  std::vector<Literal> literals;  // what the parameters stand for, in text order
  uint32_t to_original(uint32_t offset) const;
  // The same for an end offset (exclusive): the end of an edit maps to the
  // end of the text it replaced.
  uint32_t end_to_original(uint32_t end) const;
};

// Replaces SYSDATE, USER and the ROWID pseudo-column by the engine's functions, takes
// a query's trailing "FOR UPDATE [OF ...] [NOWAIT | WAIT n | SKIP LOCKED]" out and,
// in CREATE TABLE and ALTER TABLE ... ADD, the dialect's column types by their
// storage forms (see types in values.h).
//
// With options, also:
// - literals: number and string literals whose shape of result cannot change
//   become parameters (Rewrite::literals), so that statements differing only
//   in them compile once: a value standing alone in an INSERT's VALUES row or
//   an UPDATE's SET list, and the right side of a comparison after a query's
//   select list (the select list itself is what describe reads);
// - wraps: items of the statement passed through the conversion of the column
//   they are stored into.
struct Wrap {
  std::size_t first, last;  // token range [first, last)
  std::string suffix;       // after the item; "redori_in(" goes before it
};
struct RewriteOptions {
  bool literals = false;
  // At most this many: the engine counts them with the client's binds against
  // one limit, and a statement of many rows must not fail for its literals.
  std::size_t max_literals = SIZE_MAX;
  std::vector<Wrap> wraps;  // in text order, not overlapping
};
Rewrite rewrite(std::string_view sql, const std::vector<Token>& toks,
                const RewriteOptions& options = {});

// Where an INSERT or UPDATE stores values as they stand: the target table and,
// for each stored item, its token range and the column it goes to (for an
// INSERT without a column list the column's position, from 0). complete is
// false when the statement stores values this does not see (INSERT ... SELECT
// or DEFAULT VALUES, an upsert's SET, row values in an UPDATE, a qualified table
// name, a column list that leaves columns to their defaults is told by the caller).
struct StoredItem {
  std::size_t first, last;
  std::string column;  // empty: by position
  int position = -1;
};
struct StoredItems {
  std::string table;
  std::vector<std::string> columns;  // an INSERT's column list
  std::vector<StoredItem> items;
  std::size_t row_width = 0;  // INSERT: items per row (every row the same)
  bool complete = false;
};
StoredItems stored_items(std::string_view sql, const std::vector<Token>& toks);

// Token index ranges [first, last) of the items of the first select list, or
// empty when the statement has none that can be split.
std::vector<std::pair<std::size_t, std::size_t>> select_items(std::string_view sql,
                                                              const std::vector<Token>& toks);

}  // namespace srvsql::detail
