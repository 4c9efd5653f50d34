#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace srvsql {
namespace {

struct Entry {
  int code;
  std::string_view text;
};

// Our texts; docs/server.md carries the same table.
constexpr Entry kTexts[] = {
    {kUniqueViolated, "unique constraint violated"},
    {kMaxSessions, "maximum number of sessions exceeded"},
    {kResourceBusy, "resource busy: another session holds the lock"},
    {kInternal, "internal error in the SQL engine"},
    {kInvalidSql, "invalid SQL statement"},
    {kInvalidIdentifier, "invalid identifier"},
    {kInvalidCharacter, "invalid character"},
    {kTooManyValues, "too many values"},
    {kColumnAmbiguous, "column ambiguously defined"},
    {kInvalidOption, "missing or invalid option"},
    {kInconsistentTypes, "inconsistent datatypes"},
    {kTableNotFound, "table or view does not exist"},
    {kNotEnoughValues, "not enough values"},
    {kNameInUse, "name is already used by an existing object"},
    {kMaxCursors, "maximum open cursors exceeded"},
    {kFetchOutOfSequence, "fetch out of sequence"},
    {kNoStatement, "no statement parsed"},
    {kBindNotFound, "bind variable does not exist"},
    {kNotInSelectList, "variable not in select list"},
    {kCancelled, "user requested cancel of current operation"},
    {kInvalidLogon, "invalid username/password; logon denied"},
    {kInsufficientPrivileges, "insufficient privileges"},
    {kIoError, "I/O error in the database file"},
    {kNullNotAllowed, "cannot insert NULL"},
    {kNoDataFound, "no data found"},
    {kNumericOverflow, "numeric overflow"},
    {kPrecisionTooLarge, "value larger than specified precision allowed for this column"},
    {kInvalidHex, "invalid hex number"},
    {kTooLong, "statement or value too long"},
    {kInvalidNumber, "invalid number"},
    {kTooManyColumns, "too many columns"},
    {kBadYear, "year out of range (-4712 to 9999, not 0)"},
    {kBadMonth, "not a valid month"},
    {kBadDay, "day of month must be between 1 and last day of month"},
    {kBadHour, "hour must be between 0 and 23"},
    {kBadMinute, "minutes must be between 0 and 59"},
    {kBadSecond, "seconds must be between 0 and 59"},
    {kDateFormatMismatch, "literal does not match format string"},
    {kBadSessionOption, "invalid option for ALTER SESSION"},
    {kCheckViolated, "check constraint violated"},
    {kParentKeyNotFound, "integrity constraint violated"},
    {kOutOfMemory, "out of memory in the SQL engine"},
    {kValueTooLarge, "value too large for column"},
};

bool starts(const char* msg, const char* prefix) {
  return std::strncmp(msg, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

std::string_view error_text(int code) {
  for (const Entry& e : kTexts)
    if (e.code == code) return e.text;
  return {};
}

namespace detail {

int map_sqlite(sqlite3* db, int rc, std::string& detail, bool& syntax) {
  syntax = false;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  detail = msg;
  // Errors raised by the engine's own SQL functions carry their number.
  if (const char* at = std::strstr(msg, kFunctionErrorTag)) {
    const long n = std::strtol(at + std::strlen(kFunctionErrorTag), nullptr, 10);
    if (n > 0 && n < 100000) return static_cast<int>(n);
  }
  const int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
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
    case SQLITE_ERROR:
      break;
    default:
      return kInternal;
  }
  if (starts(msg, "no such table") || starts(msg, "no such view")) return kTableNotFound;
  if (starts(msg, "no such column") || starts(msg, "no such function")) return kInvalidIdentifier;
  if (std::strstr(msg, "already exists")) return kNameInUse;
  if (starts(msg, "ambiguous column")) return kColumnAmbiguous;
  if (std::strstr(msg, "values were supplied")) {
    // "table T has N columns but M values were supplied"
    const char* has = std::strstr(msg, " has ");
    const char* but = std::strstr(msg, " but ");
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
    syntax = true;
    return kInvalidSql;
  }
  if (std::strstr(msg, "datatype mismatch")) return kInvalidNumber;
  return kInvalidSql;
}

}  // namespace detail
}  // namespace srvsql
