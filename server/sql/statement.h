// What both engines make of a statement before their own SQL sees it: its
// type, what the engine itself does for it, and the helpers on tokens that
// the describe of either engine uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexer.h"
#include "server/sql/srvsql.h"

namespace srvsql::detail {

// What the engine does itself for a statement instead of, or around, its SQL.
enum class Op : uint8_t { Sql, Commit, Rollback, AlterSession, Ddl };

struct Statement {
  Op op = Op::Sql;
  uint8_t stmt_type = kStmtNone;
  std::vector<std::pair<std::string, std::string>> settings;  // ALTER SESSION
  std::string table;      // DDL: CREATE TABLE's or ALTER TABLE's table
  std::string new_table;  // ALTER TABLE ... RENAME TO
};

// Statement type and what the engine does itself; 0 or an error number (with
// the offset of the word at fault).
int classify(std::string_view s, const std::vector<Token>& t, Statement& p, uint16_t& offset);

// The error record has 16 bits for the parse error offset.
uint16_t offset16(std::size_t at);
std::string_view tok_text(std::string_view s, const Token& t);
// Whether token i is the word (any case).
bool kw(std::string_view s, const std::vector<Token>& t, std::size_t i, std::string_view word);
// A quoted name or string without its quotes; other tokens as they stand.
std::string unquote(std::string_view s, const Token& t);
// The table name after "TABLE [IF [NOT] EXISTS] [schema.]", or "".
std::string table_after(std::string_view s, const std::vector<Token>& t, std::size_t i,
                        std::size_t* end = nullptr);
// Column names as the dialect reports them: unquoted names and expressions
// upper-case, blanks outside literals dropped.
std::string display_name(std::string_view text);
// The items of a CREATE TABLE's list: `item(i)` gets the first token of each
// item (a column or a table constraint) and returns the token to go on from;
// `other(i)` gets every other token inside the list but its punctuation. False
// for CREATE TABLE ... AS, which has no list.
bool create_table_items(std::string_view s, const std::vector<Token>& t,
                        const std::function<std::size_t(std::size_t)>& item,
                        const std::function<void(std::size_t)>& other = {});
// Whether the text holds nothing but ";".
bool only_trailer(std::string_view rest);

struct FromTable {
  std::string table, alias;
};
// The tables named in the FROM clause that follows the select list (from the
// token at i on), with their aliases; subqueries are stepped over.
std::vector<FromTable> from_tables(std::string_view s, const std::vector<Token>& t, std::size_t i);

}  // namespace srvsql::detail
