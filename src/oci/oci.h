// Legacy call interface: the caller-owned logon and cursor records (LDA, CDA) and
// the fourteen calls the command processor reaches the database through. Every
// call reports its outcome twice: as its return value and in the record it was
// given (`retcode`, `v2rc`, `os_error`). Nothing here prints anything.
#ifndef REDORI_OCI_OCI_H
#define REDORI_OCI_OCI_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// The one layout of LDA and CDA: 64 bytes, cleared by the caller before first use.
// Fields stand in declaration order with their natural alignment, which on this
// 64-bit machine gives:
//
//   offset size field          offset size field
//        0    2 v2rc               16    4 cursor_no
//        2    2 fntype             20   16 rowid
//        4    4 rowcount           36    4 os_error
//        8    2 parse_offset       40    1 check
//       10    1 fncode             41    7 (alignment padding)
//       11    1 logon_state        48    8 host_ctx
//       12    2 retcode            56    8 reserved
//       14    1 warnings
//       15    1 cursor_flags
//
// "Clearing" a record sets v2rc through host_ctx (padding included) to zero and
// leaves the reserved tail alone.
struct oci_record {
  std::int16_t v2rc;           // 0, a translated code (OCI_V2_*), or -error
  std::uint16_t fntype;        // SQL function type of the last statement (OCI_FT_*)
  std::uint32_t rowcount;      // rows processed by the statement so far
  std::uint16_t parse_offset;  // where in the text parsing failed
  std::uint8_t fncode;         // last call made on the cursor
  std::uint8_t logon_state;    // LDA: 0 none, 1 prepared for logon at open, 2 logged on
  std::uint16_t retcode;       // database error number of the last call, 0 on success
  std::uint8_t warnings;
  std::uint8_t cursor_flags;  // OCI_CF_*; other bits come from the return area
  std::int32_t cursor_no;     // cursor number inside the host context
  std::uint8_t rowid[16];     // row identifier of the last row touched
  std::int32_t os_error;      // operating-system error behind the last failure
  std::uint8_t check;         // OCI_LDA_CHECK on a logged-on LDA, OCI_CDA_CHECK on an open cursor
  void* host_ctx;             // the logon's HDA; copied into each cursor opened on it
  std::uint8_t reserved[8];   // never touched by the calls
};
static_assert(sizeof(oci_record) == 64, "LDA/CDA must stay 64 bytes");
static_assert(offsetof(oci_record, check) == 40 && offsetof(oci_record, host_ctx) == 48);

using oci_lda = oci_record;
using oci_cda = oci_record;

// Size of the caller-owned host data area handed to olog.
inline constexpr std::size_t OCI_HDA_SIZE = 256;
// Bytes of a record that "clearing" sets to zero: v2rc through host_ctx.
inline constexpr std::size_t OCI_CLEARED_BYTES = offsetof(oci_record, reserved);

// Values of `check`.
inline constexpr std::uint8_t OCI_LDA_CHECK = 202;  // logged-on LDA
inline constexpr std::uint8_t OCI_CDA_CHECK = 172;  // open cursor

// Bits of `cursor_flags` owned by the records themselves.
inline constexpr std::uint8_t OCI_CF_FOREIGN = 8;  // usable although `check` is not the open mark
inline constexpr std::uint8_t OCI_CF_CURVAR = 16;  // has a cursor-variable bind

// Values of `logon_state`.
inline constexpr std::uint8_t OCI_LOGON_NONE = 0;
inline constexpr std::uint8_t OCI_LOGON_DEFERRED = 1;
inline constexpr std::uint8_t OCI_LOGON_DONE = 2;

// Database error numbers the callers test for.
enum : int {
  OCI_ERR_ONE = 1,      // translates to V2 -9
  OCI_ERR_1006 = 1006,  // translates to V2 -605
  OCI_ERR_INVALID_CURSOR = 1001,
  OCI_ERR_END_OF_LIST = 1007,  // describe past the last select-list item
  OCI_ERR_NOT_LOGGED_ON = 1012,
  OCI_ERR_NO_DATA = 1403,      // fetch past the last row
  OCI_ERR_NULL_VALUE = 1405,   // a fetched column is NULL; the row is delivered
  OCI_ERR_TRUNCATED = 1406,    // a fetched value was cut to its buffer
  OCI_ERR_BAD_FORMAT = 1457,   // packed-decimal define out of range
  OCI_ERR_WOULD_BLOCK = 3123,  // a non-blocking call is still in progress
  OCI_ERR_NO_RESOLVE = 12154,  // the connect identifier could not be resolved
};

// V2-compatible codes in `v2rc` for the translated error numbers; any other error N
// gives -N.
enum : int {
  OCI_V2_ONE = -9,
  OCI_V2_1006 = -605,
  OCI_V2_END_OF_LIST = -303,
  OCI_V2_NO_DATA = 4,
  OCI_V2_NULL_VALUE = 2,
  OCI_V2_TRUNCATED = 3,
};

// SQL function types in `fntype`.
enum : int {
  OCI_FT_INSERT = 3,
  OCI_FT_SELECT = 4,
  OCI_FT_UPDATE = 5,
  OCI_FT_DELETE = 9,
};

// Internal types reported by odescr and external types for odefin/oflng.
enum : int {
  OCI_T_VARCHAR2 = 1,
  OCI_T_NUMBER = 2,
  OCI_T_STRING = 5,  // NUL-terminated text
  OCI_T_LONG = 8,
  OCI_T_ROWID = 11,
  OCI_T_DATE = 12,
  OCI_T_RAW = 23,
  OCI_T_CHAR = 96,
};

// Indicator a fetch leaves beside a value: NULL is -1 and only -1. A value cut to its
// buffer has its full length there, or OCI_IND_TOO_LONG when that length does not
// fit the indicator (a LONG of 32768 bytes or more): such a value is there, only
// not all of it.
inline constexpr std::int16_t OCI_IND_NULL = -1;
inline constexpr std::int16_t OCI_IND_TOO_LONG = -2;

// The V2 code of database error `err`: the translation table, else -err (0 stays 0).
constexpr int oci_v2_code(int err) {
  switch (err) {
    case OCI_ERR_ONE:
      return OCI_V2_ONE;
    case OCI_ERR_1006:
      return OCI_V2_1006;
    case OCI_ERR_END_OF_LIST:
      return OCI_V2_END_OF_LIST;
    case OCI_ERR_NO_DATA:
      return OCI_V2_NO_DATA;
    case OCI_ERR_NULL_VALUE:
      return OCI_V2_NULL_VALUE;
    case OCI_ERR_TRUNCATED:
      return OCI_V2_TRUNCATED;
    default:
      return -err;
  }
}

// Function type of the return area's statement type: the 57-entry table, a type of
// 57 or more unchanged.
constexpr int ocigft_getFcnType(int stmt_type) {
  constexpr std::uint8_t table[57] = {0,  1,  3,  4,  18, 195, 5,  9,  22, 20, 21, 41, 8,  13, 14,
                                      26, 16, 28, 29, 30, 31,  10, 7,  0,  24, 25, 35, 36, 37, 38,
                                      39, 40, 42, 43, 44, 45,  46, 47, 48, 49, 50, 51, 52, 53, 54,
                                      55, 56, 34, 33, 32, 27,  19, 12, 11, 6,  2,  17};
  return stmt_type >= 0 && stmt_type < 57 ? table[stmt_type] : stmt_type;
}
static_assert(ocigft_getFcnType(3) == OCI_FT_SELECT && ocigft_getFcnType(2) == OCI_FT_INSERT &&
              ocigft_getFcnType(6) == OCI_FT_UPDATE && ocigft_getFcnType(7) == OCI_FT_DELETE);

// The calls. Lengths are signed; -1 means the text ends at its first NUL. Cursor
// calls return the V2 code of the outcome (so "no data found" is 4 and an invalid
// cursor -1001); logon-record calls return the negated error number. Calls on a
// cursor that is not open, and LDA calls on an LDA that is not logged on, fail with
// 1001 without going further.
int olog(oci_lda* lda, unsigned char* hda, const char* user, std::int32_t user_len,
         const char* password, std::int32_t password_len, const char* conn, std::int32_t conn_len,
         std::uint32_t mode);
int oopen(oci_cda* cda, oci_lda* lda, const char* dbname, std::int32_t dbname_len,
          std::int32_t area_size, const char* user, std::int32_t user_len);
int oparse(oci_cda* cda, const char* sql, std::int32_t sql_len, std::int32_t deferred,
           std::uint32_t language);
int oexec(oci_cda* cda);
// Out-arguments may be null (not wanted); name_len is the buffer size in and the
// name's length out.
int odescr(oci_cda* cda, std::int32_t pos, std::int32_t* size, std::int16_t* type, char* name,
           std::int32_t* name_len, std::int32_t* display_size, std::int16_t* precision,
           std::int16_t* scale, std::int16_t* null_ok);
int odefin(oci_cda* cda, std::int32_t pos, unsigned char* buf, std::int32_t buf_len,
           std::int32_t ext_type, std::int32_t scale, std::int16_t* indicator, const char* fmt,
           std::int32_t fmt_len, std::int32_t fmt_type, std::uint16_t* returned_len,
           std::uint16_t* column_rc);
int ofetch(oci_cda* cda);
int oflng(oci_cda* cda, std::int32_t pos, unsigned char* buf, std::int32_t buf_len,
          std::int32_t ext_type, std::uint32_t* returned_len, std::int32_t offset);
int ocan(oci_cda* cda);
int oclose(oci_cda* cda);
int ocom(oci_lda* lda);
int orol(oci_lda* lda);
int ologof(oci_lda* lda);
int opinit(std::uint32_t mode);

// Beyond the fourteen calls, for the program itself: the process-wide settings it
// hands down to the library (a descriptor whose becoming readable ends every wait for
// the server, -1 for none; a hook run before every wait for the server that may block,
// null for none, where a program hands over output it holds; a sink for notes about
// settings the library passed over), and the text of a database error number from the local message
// file ("ARD-nnnnn: text\n", cut to size - 1 bytes; its length is returned).
void ocisetintr(int fd);
void ocisetwaithook(void (*hook)());
// The program defines every column of the queries it parses on the cursor as text
// (external type 5, no format; a query with a LONG column never runs early): a query whose parse it
// defers may then run with its first describe, which brings its first rows along, so that parse,
// describe, execute and the first fetch cost one round trip. The record of each call is what it
// would be otherwise; a define the rows cannot serve has the query run again by the execute. 0, or
// the error (the record guard's 1001, not logged on).
int ocitextrows(oci_cda* cda);
void ocinoteset(void (*sink)(std::string_view note));
int ocilem(int err, char* buf, std::size_t size);

#endif
