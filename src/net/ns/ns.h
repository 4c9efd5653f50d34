// Session layer: the packet envelope and every packet kind, the connect handshake on
// the calling side (nscall with its address walk) and on the answering side (listener
// and nsaccept), the data phase (nsdo: DATA, MARKER, CONTROL), the connection error
// record, and the two-task I/O entries (nioq*) that carry the two-task messages.
//
// Byte formats (all fields big-endian except the value-of-one word, which is written in
// the sender's own byte order). Offsets are from the packet start.
//
//   Header, every packet:
//     0  2 packet length (header and trailer included)
//     2  2 packet checksum (0 unless option 0x0010)
//     4  1 type            5  1 header flags (1: 16-byte identifier trailer follows the body)
//     6  2 header checksum (0 unless option 0x0008, or the peer chose to fill it)
//   CONNECT (type 1), fields by the sender's version:
//     8 version, 10 lowest version, 12 service options, 14 SDU, 16 TDU,
//     18 transport characteristics, 20 line turnaround, 22 value of one, 24 connect data length
//     26 connect data offset (>= 300)
//     28 4 largest connect data receivable, 32 flags 0, 33 flags 1 (>= 306)
//     34 8 + 42 8 cross-facility items (>= 309)
//     50 pool value A, 52 pool value B, 54 pool address length, 56 pool address offset,
//     58 pool address (>= 310)
//     connect data at 26 (< 300), 28 (300-305), 50 (306-309), 58 + pool address length
//     (>= 310); more than 230 bytes of connect data follow as DATA packets instead.
//   ACCEPT (type 2): 8 version, 10 options, 12 SDU, 14 TDU, 16 value of one,
//     18 accept data length, 20 accept data offset (>= 300), 22 flags 0, 23 flags 1 (>= 306),
//     24 pool A, 26 pool B, 28 pool address length, 30 pool address offset (>= 310);
//     accept data at 20 (< 300), 24 (300-309), 32 + pool address length (>= 310).
//   REFUSE (4): 8 user reason (1), 9 system reason (1), 10 data length, 12 data.
//   REDIRECT (5): 8 data length, 10 data (a connect descriptor).
//   DATA (6): 8 data flags, 10 payload.
//   RESEND (11): header only.
//   MARKER (12): 8 marker type; below version 305: 9 data byte (length 10);
//     from 305: 9 reserved, 10 data byte (length 11; 10 without data).
//   CONTROL (14): 8 command, 10 arguments.
//   Type 9 (no body): the peer ends the connection.
// The offsets are named below (NSH_*, NSCN_*, ...) and the versions that add fields
// (NSV_*); the encoders and decoders use the names only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kge/kgeerr.h"
#include "net/nt/nt.h"

// ANS error numbers of the session layer.
enum : int {
  NSE_INTERNAL = 12530,  // base of the refuse system reasons (12530 + reason)
  NSE_NOMEM = 12531,
  NSE_BADARG = 12532,
  NSE_BADADDR = 12533,
  NSE_NOTSUPP = 12534,
  NSE_TIMEOUT = 12535,
  NSE_WOULDBLOCK = 12536,
  NSE_EOF = 12537,
  NSE_TOOBIG = 12539,
  NSE_NOLISTENER = 12541,  // nothing listens at the address (the connect was refused)
  NSE_LOST = 12547,
  NSE_PARTIAL = 12548,
  NSE_INTR = 12552,
  NSE_TRANSPORT = 12560,  // secondary: the transport failed
  NSE_EVENT = 12561,
  NSE_BADGBL = 12562,
  NSE_REFUSED = 12564,
  NSE_PROTOCOL = 12566,
  NSE_CHECKSUM = 12569,
  NSE_RECVFAIL = 12570,
  NSE_SENDFAIL = 12571,
  NSE_BADSTATE = 12582,
  NSE_SENDEOF = 12583,
  NSE_TLS = 12588,  // the secure connection could not be set up (transport 540, 541)
  NSE_BADPKT = 12592,
  NSE_NOWAIT = 12595,
  NSE_POOLFULL = 12602,
  NSE_PKT6 = 12610,
  NSE_BADOP = 12617,
  NSE_VERSION = 12618,
  NSE_OPTIONS = 12619,
  NSE_TCHAR = 12620,
  NSE_NOTINSTATE = 12623,
};

// Packet error codes left by nspsend / nsprecv, turned into ANS numbers by nsperr.
enum : int {
  NSPE_TRANSPORT = 1,
  NSPE_CHECKSUM = 2,
  NSPE_BAD = 3,
  NSPE_UNEXPECTED = 4,
  NSPE_6 = 6,
  NSPE_POOL = 7,
};

// Packet types.
enum : uint8_t {
  NSPTCN = 1,
  NSPTAC = 2,
  NSPTRF = 4,
  NSPTRD = 5,
  NSPTDA = 6,
  NSPTEND = 9,  // the peer ends the connection
  NSPTRS = 11,
  NSPTMK = 12,
  NSPTCNL = 14,
  NSPT_MAX = 19,  // highest type the packet check lets through
};
// Header flags.
enum : uint8_t { NSHF_CID = 1 };  // the 16-byte connection identifier trails the packet
// Trace name of a packet type ("NSPTCN" ...), null for a type without one.
const char* nsptname(int type);

// Service options.
enum : uint16_t {
  NSO_DONTCARE = 0x0001,
  NSO_HALFDUP = 0x0002,
  NSO_FULLDUP = 0x0004,
  NSO_HDRCK = 0x0008,
  NSO_PKTCK = 0x0010,
  NSO_OOBIN = 0x0200,  // directional out-of-band bits, swapped on the other side
  NSO_OOBOUT = 0x0400,
  NSO_NOATTN = 0x0800,  // no attention marker after an urgent break
  NSO_POOL = 0x2000,
  NSO_CALLER = 0x8000,
};
inline constexpr uint16_t NSO_BASE = 0x783B;
inline constexpr uint16_t NSO_ALLOWED = 0xFE3F;

// Data flags.
enum : uint16_t {
  NSDF_GIVETURN = 0x0001,
  NSDF_ASKTURN = 0x0002,
  NSDF_CONFIRMED = 0x0004,
  NSDF_NOTED = 0x0020,
  NSDF_EOF = 0x0040,
  NSDF_CONFIRM = 0x0080,
  NSDF_SHUT = 0x0200,
};

inline constexpr uint16_t NS_VERSION = 311;
inline constexpr uint16_t NS_LOWEST = 300;
inline constexpr uint16_t NS_OLDEST = 204;  // never accepted below this in negotiation
inline constexpr uint32_t NSGBL_CHECK = 0xF0E0D0C;
inline constexpr size_t NS_HDR = 8;
inline constexpr size_t NS_DATAHDR = 10;
inline constexpr size_t NS_CIDLEN = 16;
inline constexpr size_t NS_CDINLINE = 230;  // connect data sent inside CONNECT
inline constexpr uint16_t NS_LONGCDSDU = 512;
// SDU bounds. A side that is not told otherwise offers the largest: a fetch reply of many
// rows then crosses in few packets, and so in few reads.
inline constexpr uint16_t NS_SDUMIN = 512;
inline constexpr uint16_t NS_SDUMAX = 32767;

// ---- Byte formats: paired put/get functions, no I/O ----

// Versions from which a field is present.
enum : uint16_t {
  NSV_DATAOFF = 300,  // CONNECT/ACCEPT: data offset field
  NSV_MKRES = 305,    // MARKER: reserved byte before the data byte
  NSV_FLAGS = 306,    // CONNECT: largest connect data and flags; ACCEPT: flags
  NSV_CFI = 309,      // CONNECT: cross-facility items
  NSV_POOL = 310,     // CONNECT/ACCEPT: pool values and pool address
};

// Field offsets from the packet start (the table at the top of this file).
enum : size_t {
  NSH_LEN = 0,
  NSH_PCK = 2,
  NSH_TYPE = 4,
  NSH_FLAGS = 5,
  NSH_HCK = 6,

  NSCN_VER = 8,
  NSCN_LOWVER = 10,
  NSCN_OPTS = 12,
  NSCN_SDU = 14,
  NSCN_TDU = 16,
  NSCN_TCHAR = 18,
  NSCN_TURN = 20,
  NSCN_ONE = 22,
  NSCN_CDLEN = 24,
  NSCN_CDOFF = 26,  // also where the data starts below NSV_DATAOFF
  NSCN_MAXCD = 28,
  NSCN_FLAGS0 = 32,
  NSCN_FLAGS1 = 33,
  NSCN_CFI = 34,
  NSCN_POOLA = 50,
  NSCN_POOLB = 52,
  NSCN_PALEN = 54,
  NSCN_PAOFF = 56,
  NSCN_PADDR = 58,

  NSAC_VER = 8,
  NSAC_OPTS = 10,
  NSAC_SDU = 12,
  NSAC_TDU = 14,
  NSAC_ONE = 16,
  NSAC_ADLEN = 18,
  NSAC_ADOFF = 20,  // also where the data starts below NSV_DATAOFF
  NSAC_FLAGS0 = 22,
  NSAC_FLAGS1 = 23,
  NSAC_POOLA = 24,
  NSAC_POOLB = 26,
  NSAC_PALEN = 28,
  NSAC_PAOFF = 30,
  NSAC_PADDR = 32,

  NSRF_UREASON = 8,
  NSRF_SREASON = 9,
  NSRF_DLEN = 10,
  NSRF_DATA = 12,

  NSRD_DLEN = 8,
  NSRD_DATA = 10,

  NSDA_FLAGS = 8,
  NSDA_DATA = 10,

  NSMK_TYPE = 8,
  NSMK_OLDDATA = 9,  // the data byte below NSV_MKRES
  NSMK_DATA = 10,

  NSCNL_CMD = 8,
  NSCNL_ARGS = 10,
};

struct nshdr {
  uint16_t len = 0;
  uint16_t pck = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t hck = 0;
};
void nshdrput(uint8_t* p, const nshdr& h);
nshdr nshdrget(const uint8_t* p);
// Ones'-complement checksum over 16-bit big-endian words (odd length padded with zero).
uint16_t nsck16(const uint8_t* p, size_t n);

struct nscnpk {
  uint16_t ver = NS_VERSION, lowver = NS_LOWEST, opts = 0, sdu = NS_SDUMAX, tdu = 32767, tchar = 0,
           turn = 0;
  uint8_t one[2] = {0, 1};
  uint16_t cdlen = 0;  // whole connect data length (also when it follows as DATA)
  uint16_t cdoff = 0;  // filled by nscnput / read by nscnget
  uint32_t maxcd = 0;
  uint8_t flags0 = 0, flags1 = 0;
  uint8_t cfi[16] = {};
  uint16_t poola = 0, poolb = 0;
  std::string pooladdr;
};
// Start of the connect data for a version and pool address length.
size_t nscndoff(uint16_t ver, size_t palen);
// Writes a CONNECT (body from offset 8, header fields left for nspsend) into out; connect
// data of up to 230 bytes goes inline, longer data is left out. *end = body end.
// 0, or NSPE_BAD when out is too small.
int nscnput(std::span<uint8_t> out, const nscnpk& k, std::span<const uint8_t> cdata, size_t* end);
// Reads a CONNECT body from a whole packet without its trailer; *cdata is the inline data
// (empty when the data follows as DATA packets). 0 or NSPE_BAD.
int nscnget(std::span<const uint8_t> pkt, nscnpk* k, std::span<const uint8_t>* cdata);

struct nsacpk {
  uint16_t ver = NS_VERSION, opts = 0, sdu = 0, tdu = 0;
  uint8_t one[2] = {0, 1};
  uint16_t adlen = 0, adoff = 0;
  uint8_t flags0 = 0, flags1 = 0;
  uint16_t poola = 0, poolb = 0;
  std::string pooladdr;
};
size_t nsacdoff(uint16_t ver, size_t palen);
int nsacput(std::span<uint8_t> out, const nsacpk& k, std::span<const uint8_t> adata, size_t* end);
int nsacget(std::span<const uint8_t> pkt, nsacpk* k, std::span<const uint8_t>* adata);

int nsrfput(std::span<uint8_t> out, uint8_t ureason, uint8_t sreason, std::string_view data,
            size_t* end);
int nsrfget(std::span<const uint8_t> pkt, uint8_t* ureason, uint8_t* sreason, std::string* data);
int nsrdput(std::span<uint8_t> out, std::string_view data, size_t* end);
int nsrdget(std::span<const uint8_t> pkt, std::string* data);

struct nsmkpk {
  uint8_t type = 1;  // 0 without data, 1 data marker, 2 attention
  bool hasdata = false;
  uint8_t data = 0;
};
int nsmkput(std::span<uint8_t> out, uint16_t ver, const nsmkpk& m, size_t* end);
int nsmkget(std::span<const uint8_t> pkt, uint16_t ver, nsmkpk* m);

// CONTROL commands understood from version NSV_CFI on; others are ignored.
enum : uint16_t {
  NSCNLC_CFI = 1,    // 8 bytes: a cross-facility item
  NSCNLC_POOLA = 2,  // u16: the new pool value A
  NSCNLC_PADDR = 4,  // u16 length, then the new pool address
};
// CONTROL: command and its argument bytes.
int nscnlget(std::span<const uint8_t> pkt, uint16_t* cmd, std::span<const uint8_t>* args);
int nscnlput(std::span<uint8_t> out, uint16_t cmd, std::span<const uint8_t> args, size_t* end);

// Incremental packet check, free of I/O. Given the bytes received so far at the start of
// `in`: returns 0 when a whole valid packet of *len bytes is there, 1 when more bytes are
// needed (*len = total bytes needed so far), -1 with *pkerr on a bad packet. Checks, in this
// order: header checksum (with option 0x0008, or when the received one is not 0), length
// (8 .. bufmax), type (1 .. 19), the expected type (0 = any), then the packet checksum with
// option 0x0010 (over the packet without any identifier trailer).
int nspktchk(std::span<const uint8_t> in, uint16_t opts, size_t bufmax, int expect, size_t* len,
             int* pkerr);

// ---- Error record ----

enum : int {  // operation codes in the error record
  NSOP_OPEN = 1,
  NSOP_CONNECT = 2,
  NSOP_SEND = 3,
  NSOP_RECV = 4,
  NSOP_CONTROL = 5,
  NSOP_CLOSE = 6,
  NSOP_ANSWER = 7,
};

struct nserr {
  int op = 0;
  int ans = 0;        // main ANS number
  int ans2 = 0;       // secondary ANS number (12560 when the transport failed)
  int ntno = 0;       // the transport's own number
  int ntdet[5] = {};  // transport detail, the system error first
};

// ---- Contexts ----

// Random numbers for the load-balancing choice of the address walker.
using nsrng = uint32_t (*)(void* ctx);

struct nsconn;
// The network services seam: the services layer fills it (see net/na/na.h).
struct nsnasvc {
  int (*connect)(nsconn* c, bool server, unsigned options, void* arg) = nullptr;  // 0 or error
  void (*disc)(nsconn* c, void* arg) = nullptr;
  void* arg = nullptr;
};

struct nsgbl {
  uint32_t check = NSGBL_CHECK;
  ntgbl* nt = ntgblini();
  nsrng rng = nullptr;  // null: the library's default generator
  void* rngctx = nullptr;
  nsnasvc na;
  std::pmr::memory_resource* mr = std::pmr::get_default_resource();
};

// Connection options taken from a descriptor (nsc2info); 0 / empty when absent. An SDU of
// 0 is the largest (NS_SDUMAX); others are held to NS_SDUMIN..NS_SDUMAX.
struct nsinfo {
  long tdu = 0, sdu = 0, need = 0, version = 0, turnaround = 0, persistent = 0, partial = 0,
       ctimeout = 0, queuesize = 0, expire = 0, asytimer = 0;
  unsigned enable = 0;  // NTF_* from ENABLE
  std::string security;
};

// Open modes that narrow the supported service options.
enum : unsigned { NSM_NO1000 = 1, NSM_MASK = 2 };
inline constexpr uint16_t NSO_MASKED = 0xF9C1;

// Open options chosen by the caller.
struct nsopt {
  uint16_t version = 0;  // 0: NS_VERSION; else 300..311
  uint16_t reqopts = NSO_DONTCARE;
  uint16_t reqtchar = 0;  // transport characteristics the caller requires
  unsigned mode = 0;      // NSM_* open modes
  unsigned naopts = 0;    // handed to the network services
  int retry = NTRETRY_DEFAULT;
};

// Connection states.
enum : int {
  NSS_CLOSED = 0,
  NSS_OPENED = 1,
  NSS_CNSENT = 2,
  NSS_REFUSED = 3,  // refused or redirected
  NSS_DATA = 4,     // full-duplex data transfer
  NSS_EOF = 5,      // end of file received
};

// Per-connection extension owned by the services layer.
struct nsext {
  virtual ~nsext() = default;
};

struct nscxd {
  explicit nscxd(std::pmr::memory_resource* mr) : sbuf(mr), rbuf(mr) {}
  int state = NSS_CLOSED;
  bool server = false;
  uint16_t ver = NS_VERSION, lowver = NS_LOWEST;
  uint16_t optsup = 0, optneg = 0, optreq = 0;
  uint16_t tchar = 0;
  uint16_t sdu = NS_SDUMAX, tdu = 32767;
  uint16_t sendsize = NS_SDUMAX;  // packet size the sender builds (512 for long connect data)
  uint16_t turn = 0;
  uint8_t peerone[2] = {0, 1};
  uint8_t flags0 = 0, flags1 = 0;
  uint16_t poola = 0, poolb = 0;
  std::string pooladdr;
  uint8_t cfi[8] = {};  // last cross-facility item received by CONTROL 1
  uint8_t cid[NS_CIDLEN] = {};
  bool hascid = false;
  bool noted20 = false;  // a DATA packet carried flag 0x0020
  bool brk = false;      // a break marker arrived and no reset has followed yet
  // Every receive fails with 12535 once this point has passed (see nssetdeadline).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::pmr::vector<uint8_t> sbuf, rbuf;
  size_t sfill = 0;           // payload bytes waiting in sbuf after the DATA prefix
  size_t rpos = 0, rend = 0;  // undelivered payload in rbuf
  ntadp* adp = nullptr;
  ntcxp tr;
  nterr nte;
  int pkerr = 0;
  std::string security;       // DESCRIPTION/SECURITY, for the network services
  std::unique_ptr<nsext> na;  // the services' state
};

// The caller's connection record. The error record outlives a failed connect.
struct nsconn {
  std::unique_ptr<nscxd> cxd;
  nserr err;
  int redirects = 0;  // REDIRECTs followed by the last nscall
  nsgbl* g = nullptr;
};

// ---- Connect phase ----

// Connection options from a descriptor: long path first, then short path.
int nsc2info(std::string_view descriptor, nsinfo* out);
// Opens the transport to addr through adp (null: TCP) and prepares the context (buffers,
// version, options).
int nsopen(nsgbl* g, nsconn* c, const ntaddr& addr, const nsinfo& info, const nsopt& opt,
           ntadp* adp = nullptr);
// Takes an already open transport (the answering side's accepted connection).
int nsopenfd(nsgbl* g, nsconn* c, ntadp* adp, ntcxp tr, const nsinfo& info, const nsopt& opt,
             bool server);
// Outcome of one handshake with one address.
enum : int { NSR_ACCEPT = 0, NSR_REFUSE = 1, NSR_REDIRECT = 2 };
// RESENDs followed for one CONNECT before the connect fails with 12566.
inline constexpr int NS_MAXRESENDS = 32;
// CONNECT on an open connection and the answer, RESENDs followed on the same transport.
// Returns 0 with *outcome, or -1 (error record filled). Accept/refuse/redirect data go to
// *data, limited to datamax bytes (12539 beyond).
int nshandshake(nsconn* c, std::string_view cdata, std::string* data, size_t datamax, int* outcome);
// The whole client connect: walks the descriptor's addresses, connects, follows REDIRECT,
// fails over after REFUSE when allowed, and runs the network services. 0 or -1.
int nscall(nsgbl* g, nsconn* c, std::string_view descriptor, std::string* data, size_t datamax,
           const nsopt& opt);
// Negotiation on a received ACCEPT (client). 0 or an ANS number (secondary in *ans2).
int nsconneg_ac(nscxd* x, const nsacpk& k, int* ans2);
// Negotiation on a received CONNECT (answering side); on refusal returns 12564 and *ans2 is
// the reason (12618, 12619).
int nsconneg_cn(nscxd* x, const nscnpk& k, int* ans2);
// Option request rules at open. 0, or the ANS pair.
int nsoptchk(uint16_t supported, uint16_t* req, uint16_t tchar, uint16_t reqtchar, int* ans2);

// ---- Answering side ----

struct nsconreq {  // what a calling peer asked for
  nscnpk pk;
  std::string cdata;
  int resends = 0;  // RESENDs already asked for on this transport
};
enum : int { NSANS_ACCEPT = 0, NSANS_REFUSE = 1, NSANS_REDIRECT = 2, NSANS_RESEND = 3 };
struct nsansdec {
  int kind = NSANS_ACCEPT;
  uint8_t ureason = 0, sreason = 0;  // REFUSE
  std::string data;                  // accept, refuse or redirect data
};
struct nslsnopt {
  nsinfo info;  // SDU/TDU offered
  nsopt opt;
  // The caller's whole connect phase, from the transport accept on, must end within this
  // (-1: no bound); nsaccept's wait for a caller is bounded by it too.
  int timeout_ms = -1;
  // The bound stays on the connection after the answer (cleared with nssetdeadline), so
  // that what the answering side expects next (a logon) falls under the same deadline.
  bool keep_deadline = false;
  std::function<void(const nsconreq&, nsansdec*)> decide;  // none: accept everything
};
struct nslsn {
  nsgbl* g = nullptr;
  ntadp* adp = nullptr;
  ntcxp cx;
  int port = 0;
};
// Listens on host:port (host "" = any; port 0 = an ephemeral port, see nslsn::port), with
// room for backlog callers not accepted yet.
int nslisten(nsgbl* g, std::string_view host, uint16_t port, nslsn* out, nserr* err,
             int backlog = 16);
// Waits for one caller, negotiates and answers as decided. 0 when the connection was
// accepted (and its services negotiated): *c is in the data phase and *cdata holds the
// connect data. 1 when the caller was answered with REFUSE (c->err holds 12564) or REDIRECT,
// and the connection closed. -1 on a failure, with c->err filled; a negotiation the caller
// cannot pass is answered with REFUSE first (12564 with 12618 or 12619).
int nsaccept(nslsn* l, const nslsnopt& o, nsconn* c, std::string* cdata);
// The same on a transport connection the caller accepted itself.
int nsanswer(nsgbl* g, nsconn* c, ntadp* adp, ntcxp tr, const nslsnopt& o, std::string* cdata);

// ---- Data phase ----

enum : int { NSD_SEND = 1, NSD_RECV = 2 };
enum : int {          // nsdo operation codes
  NSDO_DATA = 1,      // plain data: buffered on send; delivered payload on receive
  NSDO_PREP = 2,      // a prepared buffer sent as one packet
  NSDO_GIVETURN = 3,  // half duplex only
  NSDO_CONFIRM = 4,   // half duplex only
  NSDO_MARKER = 5,    // one marker, at most one data byte
  NSDO_CONNECT = 6,   // a connect-phase packet
  NSDO_FLUSH = 7,     // write the buffered data (end of a two-task message)
  NSDO_CLOSE = 8,     // orderly close: a DATA packet with the end-of-file flag
  NSDO_CONTROL = 9,   // receive: a CONTROL packet was handled, nothing delivered
  NSDO_EOF = 10,      // receive: the peer closed (end-of-file flag)
  NSDO_ATTN = 11,     // send: urgent break (attention marker)
  NSDO_MAX = 19,
};
enum : int { NSDF_FLUSHNOW = 1 };  // nsdo send flag: flush after the data
// Single entry of the data phase. On receive, *op is set to what arrived, and *flags (when
// not null) to the data flags, or to the marker type for a marker. 0 or -1 (error record).
int nsdo(nsconn* c, int dir, uint8_t* buf, size_t* len, int* op, int* flags);
// Writes the buffered data as one DATA packet with the given flags.
int nsdofls(nsconn* c, uint16_t dflags);
// Builds the packet already in the send buffer (body from offset 8 to end) and writes it.
int nspsend(nscxd* x, uint8_t type, size_t end);
// Reads one whole packet into the receive buffer; *len = its length.
int nsprecv(nscxd* x, int expect, size_t* len);
// Turns the packet error left by nspsend / nsprecv into the error record.
void nsperr(nsconn* c, int dir);
// Copies the error record.
int nserror(const nsconn* c, nserr* out);
// Orderly close (end-of-file DATA packet, services released, transport closed). The
// answering side also shuts its sending half and reads what the caller still sends until
// the caller closes (for at most a moment), so that the close is a clean one and not a
// reset for data left unread.
int nsdisc(nsconn* c);
// Bounds every later receive on the connection by the time given (max: no bound).
void nssetdeadline(nsconn* c, std::chrono::steady_clock::time_point t);
// Whether bytes wait on the transport (*ready), looked at without reading them. Only the
// transport is touched, never the connection's buffers, so another thread than the one
// using the connection may ask (the answering side's break watcher does). 0, or -1 when
// the connection is closed or the transport cannot tell.
int nspending(const nsconn* c, int* ready);
// Abortive close: nothing more is sent.
int nsclose(nsconn* c);
// Process-wide: once fd is readable, every wait of every connection (connect, send,
// receive) ends with 12552; -1 for none. Only the program knows which descriptor its
// signal handler writes to, so the layers above hand it down to here.
void nssetintr(int fd);
// Process-wide: `hook` runs before every wait of every connection that may block (null
// for none), handed down to the transport as the interrupt descriptor is.
void nssetwaithook(void (*hook)());

// ---- Two-task I/O entries: the seam the two-task layer calls ----
//
// Each takes the connection (an nsconn*) as an untyped handle, so that the entries drop
// straight into the two-task layer's I/O vector. Results are 0, the two-task layer's own
// numbers where it acts on them (3111 break received, 3113 end of file on the channel, 3123
// would block, 12152 marker not sent, 12153 connection not open), or the session's ANS
// number.
//
// Break and reset travel in band as one-byte data markers: NIO_BREAK asks the peer to stop
// the running call; NIO_RESET closes the exchange. nioqrs sends a reset and then discards
// everything up to the peer's reset, so both sides meet at a clean boundary whichever side
// started. An answering side that receives a break echoes it (nioqbr) and then resets too.

enum : int {
  NIO_BREAKRCVD = 3111,
  NIO_EOF = 3113,
  NIO_WOULDBLOCK = 3123,
  NIO_MARKFAIL = 12152,
  NIO_NOTOPEN = 12153,
};
enum : uint8_t { NIO_BREAK = 1, NIO_RESET = 2 };
// The two-task layer acts on these numbers by value.
static_assert(NIO_BREAKRCVD == KGEN_BREAK);
static_assert(NIO_EOF == KGEN_EOF);
static_assert(NIO_WOULDBLOCK == KGEN_WOULDBLOCK);
static_assert(NIO_NOTOPEN == KGEN_NOTOPEN);
static_assert(NSE_INTR == KGEN_INTERRUPTED);

int nioqsn(void* hdl, const uint8_t* p, size_t n, bool eom);  // send; eom: end of a message
int nioqfl(void* hdl);                                        // write what is buffered
// Receive up to cap bytes; *got is set. In non-blocking mode 3123 when nothing is there.
int nioqrc(void* hdl, uint8_t* p, size_t cap, size_t* got, bool nonblock);
// Drive: 12153 when the connection is not open, else calls cb(arg, 0) until it returns 0.
int nioqwa(void* hdl, int (*cb)(void* arg, int mode), void* arg);
int nioqsm(void* hdl, uint8_t byte);  // one data marker
int nioqbr(void* hdl);                // send a break
int nioqts(void* hdl);                // 3111 when a break has arrived, without waiting
int nioqrs(void* hdl);                // reset after a break
int nioqds(void* hdl);                // orderly disconnect
