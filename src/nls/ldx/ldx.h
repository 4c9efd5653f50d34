// ldx: the DATE library. This layer owns the 7-byte external DATE, the
// broken-down working form, Julian day numbers with the 1582 calendar switch,
// date format models (compiling, parsing text, printing) and date arithmetic.
// It works on a caller-owned date context tied to one language handle.
//
// Errors are database error numbers (ARD-01800 and up, ARD-00600). Each is
// raised through the context's error callback, which must not return (in C++
// it throws). A caller that must not raise passes option bits:
//   LDXO_SILENT  the operation returns -1;
//   LDXO_ERRNUM  the operation returns the error number, negated so that it
//                cannot be taken for a length, and clears lasterr.
// Successful operations return 0 or a length.
//
// The client's conversions: DATE to text is ldxeti then ldxdts with the
// context's default model; text to DATE is ldxstd with the default model then
// ldxite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "nls/lx/lx.h"

// Broken-down date: year (negative before Christ, never 0), month 1..12,
// day 1..31, hour 0..23, minute 0..59, second 0..59.
struct ldxdate {
  std::int16_t year;
  std::uint8_t month, day, hour, minute, second, spare;
};

struct ldxctx;
// Raises err for ctx; must not return.
using ldxerrf = void (*)(ldxctx* ctx, int err);
// The current date for partial years: fills *now and returns 0, or returns the
// error number that explains why there is none.
using ldxclkf = int (*)(void* arg, ldxdate* now);

inline constexpr std::size_t LDX_FMTMAX = 128;  // a compiled default model

enum : unsigned { LDXO_SILENT = 1, LDXO_ERRNUM = 2 };

// The date context: caller-owned; set up by ldxnbeg or ldxbegin.
struct ldxctx {
  ldxerrf err;
  void* errarg;
  lxhnd* hnd;
  int ownhnd;                        // the context loaded hnd itself (ldxbegin)
  unsigned char deffmt[LDX_FMTMAX];  // the compiled default model
  std::size_t deflen;
  lxhnd seen;   // the handle's settings deffmt was compiled under
  lxhnd own;    // the handle ldxbegin loads
  ldxclkf clk;  // null: the system clock
  void* clkarg;
  int lasterr;  // the last error raised
};

// Set-up: store the callback and handle, compile the handle's default model
// (item 76; a handle that cannot supply it is ARD-00600).
int ldxnbeg(ldxctx* ctx, ldxerrf err, void* errarg, lxhnd* h, int ownhnd, unsigned opt);
// The same with a handle built from the environment (lxhLangEnv).
int ldxbegin(ldxctx* ctx, ldxerrf err, void* errarg, unsigned opt);
void ldxend(ldxctx* ctx);
// Switch to another handle; recompiles only when its settings differ or it is
// marked changed.
int ldxsen(ldxctx* ctx, lxhnd* h, unsigned opt);
void ldxsclk(ldxctx* ctx, ldxclkf clk, void* arg);

// Compile an input (ldxsti) or output (ldxsto) model into at most size bytes;
// returns the compiled length.
int ldxsti(ldxctx* ctx, const char* fmt, std::size_t len, unsigned char* out, std::size_t size,
           unsigned opt);
int ldxsto(ldxctx* ctx, const char* fmt, std::size_t len, unsigned char* out, std::size_t size,
           unsigned opt);

// Text to date and date to text; a null model means the default one. ldxdts
// returns the length written (NUL-terminated when there is room).
int ldxstd(ldxctx* ctx, const char* text, std::size_t len, const unsigned char* fmt,
           std::size_t fmtlen, ldxdate* out, unsigned opt);
int ldxdts(ldxctx* ctx, char* buf, std::size_t size, const ldxdate* d, const unsigned char* fmt,
           std::size_t fmtlen, unsigned opt);

// A date output model compiled together with its language (ldxofc): the
// program, and rendered once every name it prints in the case and padding it
// prints it in, with the group separator and the first day of the week.
// Printing with it (ldxofp) prints what ldxdts prints with the same program
// and handle, but reads nothing from the handle: no name lookups, no lock, no
// character-set routine (but the one conversion a 16-bit set needs at the end).
// It stays usable when the context's handle changes or goes, as long as the
// language data lives.
struct ldxofm {
  std::string prog;
  std::string names;                   // every rendered name, one after another
  std::uint32_t at[8][4][2][13] = {};  // [kind][case][padded]: where each name starts, and the end
  bool built[8][4][2] = {};
  char group = ',';
  int firstday = 1;
  const lxcsd* wide = nullptr;  // a 16-bit handle's set, printed into from UTF-8
  const lxcsd* utf8 = nullptr;
};
int ldxofc(ldxctx* ctx, const unsigned char* fmt, std::size_t fmtlen, ldxofm* out, unsigned opt);
// ctx only reports the error; it may be another context than the one compiled in.
int ldxofp(ldxctx* ctx, const ldxofm* f, char* buf, std::size_t size, const ldxdate* d,
           unsigned opt);

// External 7-byte form.
int ldxeti(ldxctx* ctx, const unsigned char ext[7], ldxdate* out, unsigned opt);
int ldxite(ldxctx* ctx, const ldxdate* d, unsigned char ext[7], unsigned opt);

// Julian day numbers (day 1 is 1 January 4712 BC).
long ldxctj(ldxctx* ctx, const ldxdate* d);
int ldxjtc(ldxctx* ctx, long jd, ldxdate* out, unsigned opt);
// Day of the week 1..7 counted from the handle's first day of the week.
int ldxdow(ldxctx* ctx, long jd);

// Arithmetic. ldxcmp returns -1, 0 or 1; ldxdtd gives a - b in whole days and
// the seconds left over (same sign).
int ldxcmp(ldxctx* ctx, const ldxdate* a, const ldxdate* b);
int ldxads(ldxctx* ctx, const ldxdate* d, long days, long secs, ldxdate* out, unsigned opt);
int ldxadm(ldxctx* ctx, const ldxdate* d, long months, ldxdate* out, unsigned opt);
int ldxdtd(ldxctx* ctx, const ldxdate* a, const ldxdate* b, long* days, long* secs);
int ldxnxd(ldxctx* ctx, const ldxdate* d, const char* day, std::size_t len, ldxdate* out,
           unsigned opt);
int ldxldd(ldxctx* ctx, const ldxdate* d, ldxdate* out, unsigned opt);
// 0 for a valid date, else the error number that describes the fault.
int ldxchk(ldxctx* ctx, const ldxdate* d);
