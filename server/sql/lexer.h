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

// The rewritten text and how to map its offsets back to the client's text.
struct Rewrite {
  std::string text;
  struct Edit {
    uint32_t orig_pos, orig_len, new_pos, new_len;
  };
  std::vector<Edit> edits;  // in text order
  bool for_update = false;  // a trailing FOR UPDATE clause was taken out
  uint32_t to_original(uint32_t offset) const;
  // The same for an end offset (exclusive): the end of an edit maps to the
  // end of the text it replaced.
  uint32_t end_to_original(uint32_t end) const;
};

// Replaces SYSDATE, USER and the ROWID pseudo-column by the engine's functions, takes
// a query's trailing "FOR UPDATE [OF ...] [NOWAIT | WAIT n | SKIP LOCKED]" out and,
// in CREATE TABLE and ALTER TABLE ... ADD, the dialect's column types by their
// storage forms (see types in values.h).
Rewrite rewrite(std::string_view sql, const std::vector<Token>& toks);

// Token index ranges [first, last) of the items of the first select list, or
// empty when the statement has none that can be split.
std::vector<std::pair<std::size_t, std::size_t>> select_items(std::string_view sql,
                                                              const std::vector<Token>& toks);

}  // namespace srvsql::detail
