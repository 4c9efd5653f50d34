/*
 * Turns the database's error numbers into the texts shown to the operator, and SQLite failures
 * into those numbers. error_text looks a number up in a fixed table. map_sqlite picks the failing
 * connection's own message, or SQLite's generic text for the result code, and hands it back as
 * detail whatever number it chooses. It first honours a number tagged by the engine's SQL
 * functions, then maps by primary result code and constraint sub-code, and for a plain
 * SQLITE_ERROR falls back on the wording of SQLite's message.
 */
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace srvsql {
namespace {

// One row of the table: a number and its text, which is a string literal and so lives for the
// whole program.
struct Entry {
  int code;
  std::string_view text;
};

// Our texts; docs/server.md carries the same table.
constexpr Entry kTexts[] = {
    {kUniqueViolated, "unique key constraint violated"},
    {kMaxSessions, "the maximum number of sessions is reached"},
    {kResourceBusy, "the resource is busy: another session holds its lock"},
    {kDeadlock, "a deadlock was detected while waiting for a resource"},
    {kInternal, "internal error in the SQL engine"},
    {kInvalidSql, "the SQL statement is not valid"},
    {kInvalidIdentifier, "the column or identifier name is not valid"},
    {kInvalidCharacter, "only one statement may be sent at a time"},
    {kTooManyValues, "too many values in the statement"},
    {kColumnAmbiguous, "the column name is ambiguous"},
    {kInvalidOption, "an option is missing or not valid"},
    {kInconsistentTypes, "the data types do not fit together"},
    {kTableNotFound, "the table or view does not exist"},
    {kNotEnoughValues, "not enough values in the statement"},
    {kNameInUse, "the name is already used by another object"},
    {kMaxCursors, "the maximum number of open cursors is reached"},
    {kFetchOutOfSequence, "the fetch is out of sequence"},
    {kNoStatement, "no statement has been parsed"},
    {kBindNotFound, "the bind variable does not exist"},
    {kNotAllBound, "not all variables bound"},
    {kNotInSelectList, "the variable is not in the select list"},
    {kCancelled, "the current operation was cancelled by the user"},
    {kInvalidLogon, "the user name or password is wrong; logon denied"},
    {kInsufficientPrivileges, "the privileges are not sufficient"},
    {kIoError, "input/output error in the database file"},
    {kNullNotAllowed, "a NULL cannot be stored in a NOT NULL column"},
    {kNoDataFound, "no data found"},
    {kNumericOverflow, "the number is too large"},
    {kPrecisionTooLarge, "the value has more digits than the column's precision allows"},
    {kInvalidHex, "the hexadecimal text is not valid"},
    {kTooLong, "the statement or value is too long"},
    {kInvalidNumber, "invalid number"},
    {kTooManyColumns, "too many columns"},
    {kBadYear, "the year must lie between -4712 and 9999 and not be 0"},
    {kBadMonth, "the month is not valid"},
    {kBadDay, "the day does not exist in that month"},
    {kBadHour, "the hour must lie between 0 and 23"},
    {kBadMinute, "the minutes must lie between 0 and 59"},
    {kBadSecond, "the seconds must lie between 0 and 59"},
    {kDateFormatMismatch, "the text does not match the date format"},
    {kBadSessionOption, "the setting cannot be changed by ALTER SESSION"},
    {kCheckViolated, "a check constraint was violated"},
    {kParentKeyNotFound, "the parent key was not found"},
    {kChildRowsExist, "child rows still refer to this key"},
    {kOutOfMemory, "out of memory in the SQL engine"},
    {kValueTooLarge, "the value is too large for the column"},
};

// True when msg begins with prefix; an empty prefix matches any message.
bool starts(const char* msg, const char* prefix) {
  return std::strncmp(msg, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// A linear scan in which the first matching row wins; an unknown code yields an empty view.
std::string_view error_text(int code) {
  for (const Entry& e : kTexts)
    if (e.code == code) return e.text;
  return {};
}

namespace detail {

int map_sqlite(sqlite3* db, int rc, std::string& detail, bool& syntax) {
  syntax = false;
  // The connection's own record tells more, unless the failure came from outside
  // SQLite (the engine's wait for the write lock).
  const bool own = db != nullptr && sqlite3_errcode(db) == (rc & 0xff);
  const char* msg = own ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  detail = msg;
  // Errors raised by the engine's own SQL functions carry their number.
  if (const char* at = std::strstr(msg, kFunctionErrorTag)) {
    // Reads the digits after the tag, so "redori:1400" gives 1400. Zero, negative, unparsable or
    // values of 100000 and above fall through to the ordinary mapping below.
    const long n = std::strtol(at + std::strlen(kFunctionErrorTag), nullptr, 10);
    if (n > 0 && n < 100000) return static_cast<int>(n);
  }
  const int ext = own ? sqlite3_extended_errcode(db) : rc;
  // Switches on the primary code. Constraint failures look at the whole extended code; any other
  // kind, or a bare primary code passed in from outside the connection, counts as a check
  // violation.
  switch (ext & 0xff) {
    case SQLITE_CONSTRAINT:
      switch (ext) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
        case SQLITE_CONSTRAINT_ROWID:
          return kUniqueViolated;
        case SQLITE_CONSTRAINT_NOTNULL:
          return kNullNotAllowed;
        case SQLITE_CONSTRAINT_FOREIGNKEY:
          return kParentKeyNotFound;
        default:
          return kCheckViolated;
      }
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kResourceBusy;
    case SQLITE_INTERRUPT:
      return kCancelled;
    case SQLITE_NOMEM:
      return kOutOfMemory;
    case SQLITE_TOOBIG:
      return kTooLong;
    case SQLITE_AUTH:
      return kInsufficientPrivileges;
    case SQLITE_RANGE:
      return kBindNotFound;
    case SQLITE_MISMATCH:
      return kInvalidNumber;
    case SQLITE_ABORT:
      return kFetchOutOfSequence;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return kInsufficientPrivileges;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_NOTADB:
      return kIoError;
    // Only a generic error goes on to the message matching below; any primary code not listed
    // becomes an internal error.
    case SQLITE_ERROR:
      break;
    default:
      return kInternal;
  }
  // Matched on SQLite's English message wording, so the order of the tests decides which rule wins
  // when a message fits several.
  if (starts(msg, "no such table") || starts(msg, "no such view")) return kTableNotFound;
  if (starts(msg, "no such column") || starts(msg, "no such function")) return kInvalidIdentifier;
  if (std::strstr(msg, "already exists")) return kNameInUse;
  if (starts(msg, "ambiguous column")) return kColumnAmbiguous;
  if (std::strstr(msg, "values were supplied")) {
    // "table T has N columns but M values were supplied"
    const char* has = std::strstr(msg, " has ");
    const char* but = std::strstr(msg, " but ");
    // "table t has 3 columns but 4 values were supplied": has + 5 reads 3 and but + 5 reads 4, and
    // since 3 < 4 there are too many values. If either word is missing, the result is not enough
    // values.
    if (has && but && std::atol(has + 5) < std::atol(but + 5)) return kTooManyValues;
    return kNotEnoughValues;
  }
  if (std::strstr(msg, "values for") && std::strstr(msg, "columns")) {
    // "N values for M columns"
    const long values = std::atol(msg);
    const char* fr = std::strstr(msg, " for ");
    return fr && values > std::atol(fr + 5) ? kTooManyValues : kNotEnoughValues;
  }
  if (starts(msg, "too many columns")) return kTooManyColumns;
  if (starts(msg, "too many SQL variables")) return kBindNotFound;
  if (starts(msg, "not authorized")) return kInsufficientPrivileges;
  if (starts(msg, "cannot start a transaction") || starts(msg, "cannot commit") ||
      starts(msg, "cannot rollback"))
    return kInvalidSql;
  if (std::strstr(msg, "syntax error") || starts(msg, "incomplete input") ||
      starts(msg, "unrecognized token")) {
    // The only path that sets syntax; every earlier return leaves it false.
    syntax = true;
    return kInvalidSql;
  }
  if (std::strstr(msg, "datatype mismatch")) return kInvalidNumber;
  // Any other generic error is reported as invalid SQL, with SQLite's own message still in detail.
  return kInvalidSql;
}

}  // namespace detail
}  // namespace srvsql
