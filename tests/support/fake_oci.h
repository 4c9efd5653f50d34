// A scripted stand-in for the legacy call interface, for in-process tests of the
// command processor. It keeps the record rules of the real calls (cursor guard, LDA
// check, retcode/v2rc with the code translation, fntype through the statement
// types, rowcount, check bytes) over a database the test describes: which logons
// succeed and what each statement text does. Every call is logged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oci/oci.h"

namespace redori::test::fake {

// Statement types of the return area (what fntype is derived from).
inline constexpr int ST_CREATE_TABLE = 1;
inline constexpr int ST_INSERT = 2;
inline constexpr int ST_SELECT = 3;
inline constexpr int ST_UPDATE = 6;
inline constexpr int ST_DELETE = 7;
inline constexpr int ST_COMMIT = 44;

struct column {
  std::string name;
  int type;  // OCI_T_*: 1, 2, 8, 11, 12, 96
  int size;
};
using value = std::optional<std::string>;  // nullopt: NULL
using row = std::vector<value>;

// What one statement text does.
struct statement {
  int parse_error = 0;  // oparse fails with it
  int exec_error = 0;   // oexec fails with it
  int stmt_type = 0;
  unsigned rows = 0;  // rows processed by a DML statement
  std::vector<column> columns;
  std::vector<row> data;
  // From this fetch on (1 = the first) every fetch fails with fail_error: a
  // connection that broke in the middle of a result.
  int fail_from_fetch = 0;
  int fail_error = 0;
};

statement query(std::vector<column> columns, std::vector<row> data);
statement dml(int stmt_type, unsigned rows);
statement ddl();
statement bad_parse(int error = 900);
statement bad_exec(int stmt_type, int error);

struct database {
  std::map<std::string, std::string> users;  // user name -> password
  std::vector<std::string> aliases = {""};   // reachable aliases
  int logon_error = 1017;                    // for a wrong user or password
  int alias_error = 12154;                   // for an unknown alias
  int open_error = 0;                        // oopen
  int close_error = 0;                       // oclose
  int logoff_error = 0;                      // ologof
  int commit_error = 0;
  int rollback_error = 0;
  std::map<std::string, statement> exact;  // by whole text
  // By start of text, first match wins; consulted when no exact text matches.
  std::vector<std::pair<std::string, statement>> prefixes;
  int unknown_error = 900;  // parse error of a text nothing matches
};

// The scripted database of the process; reset() empties it, the call log and every
// session.
database& db();
void reset();

// Every call so far, one line each: the name and the arguments that matter, such
// as "oparse SELECT 1", "oparse INSERT ... (deferred)", "odefin 2 type=5 len=10",
// "oflng 1 len=1023 off=1023".
const std::vector<std::string>& calls();
// The calls whose line starts with `prefix`.
std::vector<std::string> calls_of(const std::string& prefix);
void clear_calls();
// Logons made and not logged off.
int open_sessions();

}  // namespace redori::test::fake
