// User program interface: the per-logon entries above the two-task round
// trip (logon, cursors, transactions, message texts), the default two-task
// driver that connects a host context through the session layer. The logon
// cryptography it uses is the library of ztv/ztv.h.
//
// Every entry takes the caller's 256-byte HDA as its host context (null: the
// process-wide default context) and returns a database error number, which
// it also leaves in the context's return area (upiret). The legacy calls
// (oci/oci.h) are the only caller on the command processor's road:
//
//   upilog(hda, "scott", -1, "tiger", -1, "db", -1, nullptr, 0);
//   std::int32_t cur;  upiopn(hda, &cur, -1);
//   upiosd(hda, cur, "select ...", -1, 2, 0);
//   upidsc(...);  upidfn(...);  upiexe(hda, cur);
//   while (upifcn(hda, cur, 1) == 0) { ... }
//   upicls(hda, cur);  upilof(hda);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ttc/ttc.h"
#include "ztv/ztv.h"

// ---------------------------------------------------------------------------
// Entries.

// Size of the caller's host data area.
inline constexpr std::size_t UPIHDASIZE = 256;
// Rows a fetch asks the server for: as many as fit UPIFETCHBUDGET bytes of
// the define set's buffers (at least one), at most the server's row cap and
// "upi.prefetch_rows" (UPIPREFETCH when ardnet.conf sets none). A select list
// with a LONG column asks for one: its pieces are read for the current row.
// The rows received ahead are held at their full buffer widths, so the budget
// also bounds what a cursor holds.
inline constexpr std::size_t UPIFETCHBUDGET = TTCROWBUDGET;
inline constexpr std::uint32_t UPIPREFETCHMAX = 1000;
inline constexpr std::uint32_t UPIPREFETCH = UPIPREFETCHMAX;

// Error numbers of this layer.
enum : int {
  UPIEMISSING = 1011,   // long-flag 2 or more below protocol version 4
  UPIENOTLOG = 1012,    // connected but not logged on
  UPIELOGON = 1017,     // wrong user name or password, bad quoting, no key
  UPIENOCUR = 1023,     // cursor number without a cursor record
  UPIEARG = 1084,       // bad iteration count, row offset or LONG buffer length
  UPIEAGAIN = 60,       // the server asks to try again
  UPIEPHASE = 3118,     // resume in an unknown logon phase
  UPIEINTERNAL = 9275,  // "INTERNAL" without a usable logon
  UPIENOAUTH = 12697,   // no network authentication service is built
  UPIENLS = 12705,      // client language environment
  UPIEMODE = 24300,     // bad mode combination
  UPIENULLCTX = 24301,  // null context in thread-safe operation
  UPIEBUSY = 24302,     // context busy in another thread
  UPIEV6 = 24375,       // V6 behaviour at protocol version 4 or more
  UPIEFMT = 1457,       // packed-decimal format out of range
};
// Numbers the legacy calls and the command processor act on.
static_assert(UPIENOTLOG == KGEN_NOTLOGGEDON);
static_assert(UPIELOGON == KGEN_LOGON);
static_assert(UPIEARG == KGEN_BADARG);
static_assert(UPIEFMT == KGEN_BADFORMAT);
static_assert(UPIENLS == KGEN_NLS);

// Mode bits of upilogc.
enum : std::uint32_t { UPIMNOTHREAD = 0x4, UPIMTHREAD = 0x10, UPIMNOWAIT = 0x100 };
// Extension flags.
enum : std::uint16_t { UPIXTHREAD = 0x04, UPIXNOWAIT = 0x08 };

int upilog(void* hda, const char* user, std::int32_t userl, const char* pw, std::int32_t pwl,
           const char* conn, std::int32_t connl, void* reserved, std::uint32_t mode);
int upilogc(void* hda, const char* user, std::int32_t userl, const char* pw, std::int32_t pwl,
            const char* conn, std::int32_t connl, std::uint32_t mode, std::uint32_t opt1,
            std::uint32_t opt2, std::uint32_t opt3, std::uint32_t opt4, std::uint32_t replysz);
int upilon(void* hda, const char* user, std::int32_t userl, const char* pw, std::int32_t pwl,
           const char* conn, std::int32_t connl);
int upilgn(void* hda, const char* user, std::int32_t userl, const char* pw, std::int32_t pwl,
           const char* conn, std::int32_t connl, std::uint32_t mode);
// The version number (64001 or more), or an error number below it.
int upiver(void* hda, char* buf, std::size_t size);

int upiopn(void* hda, std::int32_t* cur, std::int32_t opt);
int upiosd(void* hda, std::int32_t cur, const char* text, std::int32_t len, std::uint32_t longflag,
           std::int32_t defer);
// The caller defines every column of the queries it parses on the cursor as
// text (external type 5, no format, no piecewise delivery): the describe of a
// deferred query may then run it with its parse and bring its first rows, so
// that parse, describe, execute and the first fetch take one round trip when
// the server offers it. A define the rows cannot serve has the query run again.
int upitextrows(void* hda, std::int32_t cur);
int upiexn(void* hda, std::int32_t cur, std::int32_t iters, std::int32_t rowoff);
int upiexe(void* hda, std::int32_t cur);
int upifcn(void* hda, std::int32_t cur, std::int32_t rows);
// fsize and crc ask for the older form (a server describe); the others are
// answered from the cursor record. Outputs may be null.
int upidsc(void* hda, std::int32_t cur, std::int32_t pos, std::uint16_t* maxsz,
           std::uint16_t* fsize, std::uint16_t* crc, std::uint8_t* type, char* name,
           std::uint16_t* namel, std::uint16_t* dispsz, std::uint8_t* prec, std::int8_t* scale,
           std::uint8_t* nullok);
int upidfn(void* hda, std::int32_t cur, std::int32_t pos, void* buf, std::int32_t bufl,
           std::int32_t type, std::int16_t* ind, const char* fmt, std::int32_t fmtl,
           std::uint16_t* rlen, std::uint16_t* rc, std::int32_t fmtt);
int upilgt(void* hda, std::int32_t cur, std::int32_t col, void* buf, std::int32_t bufl,
           std::uint8_t type, std::uint32_t* rlen, std::int32_t off);
int upicco(void* hda, std::int32_t cur);
int upicom(void* hda);
int upirol(void* hda);
int upicon(void* hda);
int upicof(void* hda);
int upicls(void* hda, std::int32_t cur);
int upilof(void* hda);
int upicinp(void* hda);
int upipi(std::uint32_t mode);
int upigml(void* hda, char* buf, std::size_t size);
int upigem(void* hda, char* buf);
int upilem(int err, char* buf, std::size_t size);
// Process-wide settings the program hands down to the network layers: the descriptor
// that ends every wait for the server (nssetintr), and the sink for notes about
// settings passed over (nlnoteset), and the hook run before every wait for the server
// that may block (nssetwaithook).
void upisetintr(int fd);
void upisetwaithook(void (*hook)());
void upinoteset(void (*sink)(std::string_view note));

// The return area of a host context (the default one for null).
oer8* upiret(void* hda);

// Display size of a column from its type and maximum size.
std::uint16_t kpudsp(std::uint8_t type, std::uint32_t maxsz);

// The ALTER SESSION text sent after logon: every value with its single
// quotes doubled; the form without NLS_CALENDAR for a server older than 7.2.
struct upinls {
  std::string language, territory, currency, isocurrency, numchars, calendar, datefmt, datelang,
      sort;
  bool specialalpha = false;  // "|" or "@" counts as a letter in the client set
};
std::string upialter(const upinls& n, std::uint32_t srvver);

// ---------------------------------------------------------------------------
// Default two-task driver table: the routine that connects a host context
// for a connect string (installing the I/O vector in it) and its
// disconnect. kpuadef goes through naming and the session layer; tests put
// a scripted peer in its place.
struct upiset {  // settings read at connect
  ztvkeys keys = ztvdefkeys();
  std::uint32_t prefetch = UPIPREFETCH;
  // The single-phase logons a server may ask for in phase A (the password in
  // clear, or under the fixed fallback key) are refused unless this is set.
  bool weaklogon = false;
};
// connect leaves in *own what disc must release (null: nothing).
struct kpudrv {
  int (*connect)(hstctx& h, std::string_view cs, upiset& set, void** own) = nullptr;
  void (*disc)(hstctx& h, void* own) = nullptr;
};
extern kpudrv kpudft;
// The network connect: strips "ans:" (12154 when nothing is left); a string
// that does not begin with "(" but holds ":" is "host:port" or
// "host:port/service" for TCP, or a driver prefix of osntab and a name;
// everything else is a name or descriptor for naming.
int kpuadef(hstctx& h, std::string_view cs, upiset& set, void** own);
void kpuddef(hstctx& h, void* own);
// The descriptor a connect string stands for before naming completes it
// (exposed for tests): 0, or 12154 for text that is not a usable address.
int osncon(std::string_view cs, std::string& out);
