// Transport layer: the protocol table, the adapter records with their operation
// vectors, the transport error block, the process-wide interrupt descriptor, and
// the TCP adapter (calling, listening and answering) that the session layer drives.
//
// The TCP adapter speaks IPv4 and IPv6 alike. A HOST is a numeric IPv4 address (the
// dotted forms nttdot2ip() reads), a numeric IPv6 address (with or without brackets),
// or a name; a name's IPv4 addresses come first, then its IPv6 ones. A call tries the
// addresses in that order until one answers; a listener binds the first.
//
// Every wait of this layer (connect, read, write, accept, sleep between connect
// retries) also watches the descriptor given to ntsetintr(); when it becomes
// readable the operation stops at once with NTE_INTR. Before such a wait the hook
// given to ntsetwaithook() runs.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Transport error numbers (the adapter's own numbers, below the session's ANS range).
enum : int {
  NTE_NOMEM = 501,       // out of memory
  NTE_BADADDR = 503,     // missing or malformed ADDRESS / PROTOCOL
  NTE_TIMEOUT = 505,     // connect timed out
  NTE_WOULDBLOCK = 506,  // operation would block
  NTE_EOF = 507,         // peer closed the connection
  NTE_NOPROTO = 508,     // protocol not in the table
  NTE_NOFILES = 510,     // out of descriptors
  NTE_REFUSED = 511,     // connection refused
  NTE_ADDRINUSE = 512,
  NTE_UNREACH = 513,     // network or host unreachable
  NTE_LOOKUP = 515,      // host or service name not found, address not available
  NTE_ACCESS = 516,      // permission denied
  NTE_LOST = 517,        // contact lost (reset, broken pipe)
  NTE_NOBUFS = 519,      // no buffer space
  NTE_INTR = 522,        // interrupted (system call or the interrupt descriptor)
  NTE_INPROGRESS = 524,  // non-blocking connect under way
  NTE_SYSERR = 530,      // any system error outside the mapping table
  NTE_NOTCONN = 533,     // socket not connected
  NTE_BADOP = 535,       // operation not offered by this adapter or in this state
  NTE_TLS = 540,         // the TLS session failed (handshake, a record, the settings)
  NTE_TLSCERT = 541,     // the peer's certificate or its name did not pass the checks
};

// Operation codes recorded in the error block; they are the slot numbers of the vector.
enum : int {
  NTO_BND2ADDR = 1,
  NTO_ADDR2BND = 2,
  NTO_CON = 3,
  NTO_DISC = 4,
  NTO_WR = 5,
  NTO_RD = 6,
  NTO_CTL = 7,
  NTO_WT = 9,
  NTO_MOREDATA = 10,
  NTO_SELTST = 11,
  NTO_WRU = 13,
  NTO_RDU = 14,
  NTO_FIND = 26,  // adapter lookup (ntac2drv / ntpafind), not a vector slot
};

// Transport error block: filled by every adapter operation that fails.
struct nterr {
  int op = 0;         // NTO_* of the failing operation
  int ntno = 0;       // NTE_* transport error number
  int oserr = 0;      // errno of the system call, 0 when none
  int secondary = 0;  // adapter-specific detail
};

// ENABLE option bits.
enum : unsigned {
  NTF_NOBLOCK = 1,
  NTF_ASYNC = 2,
  NTF_CALLBACK = 4,
  NTF_NODELAY = 32,  // TCP_NODELAY turned on (from "tcp.nodelay")
  NTF_BROKEN = 64,   // keepalive
};

// Characteristics reported by TCP: full duplex (0x0200), urgent data (0x0400) and the rest
// of the fixed word; the platform adds nothing.
inline constexpr std::uint16_t NTTCP_CHAR = 0x7F08;

// Connect modes (slot 3).
enum : int { NTCON_CALL = 1, NTCON_LISTEN = 2, NTCON_ANSWER = 3 };
// Connect retry policy on ENOBUFS: the limit in seconds is 8 by default, 32 in the long
// mode, none in the no-retry mode.
enum : int { NTRETRY_DEFAULT = 0, NTRETRY_LONG = 1, NTRETRY_NONE = 2 };
// Disconnect kinds (slot 4).
enum : int { NTDISC_ORDERLY = 0, NTDISC_ABORT = 1 };
// Control requests (slot 7).
enum : int {
  NTCTL_NBON = 1,      // non-blocking mode on
  NTCTL_NBOFF = 2,     // non-blocking mode off
  NTCTL_NODELAY = 3,   // val: TCP_NODELAY on (1) or off (0)
  NTCTL_SHUTWR = 4,    // shut the sending side
  NTCTL_ASYNC = 5,     // val: asynchronous mode on/off
  NTCTL_CALLBACK = 6,  // val: callback mode on/off
  NTCTL_PORT = 7,      // out val: the local port (a listener bound to port 0)
  NTCTL_FLAGS = 8,     // out val: the NTF_* option flags in force
  NTCTL_RDTIMEO = 9,   // val: longest wait of a blocking read in ms (505 past it); -1: the
                       // bound of "tcp.recv_timeout" on a calling connection, else none
  NTCTL_DUP = 10,      // out val: a duplicate of the descriptor, which the caller closes; a
                       // shutdown() on it ends a wait of another thread on the connection
};

// Settings seam: how the transport and the layers above read parameters ("tcp.nodelay",
// "DISABLE_OOB", the network services' settings). Each getter returns 0 and writes its out
// value when the parameter is present and readable, non-zero otherwise (callers keep their
// default). A null getter means no parameter is set.
struct ntprm {
  void* ctx = nullptr;
  int (*getbool)(void* ctx, std::string_view name, bool* out) = nullptr;
  int (*getstr)(void* ctx, std::string_view name, std::string* out) = nullptr;
};
int ntprmbool(const ntprm& p, std::string_view name, bool dflt);
// Fills the seam from a loaded parameter table (which must outlive the seam's use).
struct nlpatab;
void ntprmtab(ntprm* p, nlpatab* tab);
std::string ntprmstr(const ntprm& p, std::string_view name, std::string_view dflt);

// Transport address: `sin` when the family (ss.ss_family) is AF_INET, `sin6` when AF_INET6.
struct ntaddr {
  union {
    sockaddr_storage ss;
    sockaddr_in sin;
    sockaddr_in6 sin6;
  };
  bool anyhost = false;  // no HOST given: the IPv4 wildcard address
  // The host name's further addresses, in order, each with the port set: a call tries
  // them after the first one fails to answer.
  std::vector<sockaddr_storage> more;
  // The other adapters' parts: the IPC socket file or the bequeath program (path), the
  // IPC KEY or the HOST as written, which a TLS server's certificate must name (name),
  // and the bequeath child's arguments after its program (args).
  std::string path;
  std::string name;
  std::vector<std::string> args;
  ntaddr() : ss{} {}
};
// Length of a socket address of either family.
socklen_t ntaddrlen(const sockaddr_storage& a);

// Options for opening a connection.
struct ntopt {
  unsigned flags = 0;           // NTF_* bits from ENABLE
  int retry = NTRETRY_DEFAULT;  // NTRETRY_*
  int timeout_ms = -1;          // connect time-out, -1 waits without limit
  int backlog = 16;             // listen queue (QUEUESIZE)
};

// An adapter's connection handle; each adapter derives its own record.
struct ntcx {
  virtual ~ntcx() = default;
  std::uint16_t tchar = 0;  // characteristics of this transport
};
using ntcxp = std::unique_ptr<ntcx>;

struct ntgbl;
using ntnone = void (*)();  // type of a slot this build leaves empty

// Operation vector: 25 slots in their fixed order.
struct ntvec {
  int (*bnd2addr)(ntgbl*, std::string_view binding, ntaddr*, nterr*);        // 1
  int (*addr2bnd)(const ntaddr*, std::string* out, nterr*);                  // 2
  int (*con)(ntgbl*, const ntaddr*, int mode, const ntopt*, ntcx* listener,  // 3
             ntcxp* out, nterr*);
  int (*disc)(ntcxp* cx, int how, nterr*);                               // 4
  int (*wr)(ntcx*, const std::uint8_t* buf, std::size_t* len, nterr*);   // 5
  int (*rd)(ntcx*, std::uint8_t* buf, std::size_t* len, nterr*);         // 6
  int (*ctl)(ntcx*, int req, int* val, nterr*);                          // 7
  ntnone grant;                                                          // 8
  int (*wt)(ntcx*, int events, int timeout_ms, int* ready, nterr*);      // 9
  int (*moredata)(ntcx*, std::size_t* pending, nterr*);                  // 10
  int (*seltst)(ntcx*, int* ready, nterr*);                              // 11
  ntnone can;                                                            // 12
  int (*wru)(ntcx*, std::uint8_t byte, nterr*);                          // 13
  int (*rdu)(ntcx*, std::uint8_t* byte, nterr*);                         // 14
  ntnone sig, wrto, rdfr, mhwk, exp;                                     // 15-19
  int (*wr2)(ntcx*, const std::uint8_t* buf, std::size_t* len, nterr*);  // 20
  int (*rd2)(ntcx*, std::uint8_t* buf, std::size_t* len, nterr*);        // 21
  ntnone mwr, mrd, wrcl, rdcl;                                           // 22-25
};

// Adapter record: made on first use of a protocol and kept on the global context.
struct ntadp {
  std::string proto;   // as written in PROTOCOL
  std::string name;    // display name
  std::string banner;  // banner message text
  const ntvec* vec = nullptr;
  void (*del)(ntadp*) = nullptr;
};

// One row of the protocol table; an all-null row ends it.
struct ntprtab {
  const char* proto;
  int (*ini)(ntadp*);
  const char* ininame;
  const char* prefix;
};
extern const ntprtab ntcontab[];

// Global transport context: the loaded adapters and the settings seam.
struct ntgbl {
  std::mutex lock;  // guards the adapter list: an answering side may run several threads
  std::vector<std::unique_ptr<ntadp>> adapters;
  ntprm prm;
  ~ntgbl();
};
// The process-wide context, made on first call.
ntgbl* ntgblini();

// Finds the adapter for a protocol name: loaded ones first, then the table (which loads it).
// 0, or NTE_NOPROTO / NTE_NOMEM.
int ntpafind(ntgbl* g, const char* name, std::size_t len, ntadp** out);
// Reads ADDRESS/PROTOCOL from the NV text of an address and finds its adapter.
// 0, or NTE_BADADDR (no ADDRESS or PROTOCOL), NTE_NOPROTO, NTE_NOMEM; err filled on failure.
int ntac2drv(ntgbl* g, std::string_view addrtext, ntadp** out, nterr* err);

// ENABLE words to option bits ("broken", "noblock", "async", "callback", any case);
// unknown words give 0.
unsigned ntenable(std::string_view word);

// Process-wide interrupt descriptor (-1 = none).
void ntsetintr(int fd);
int ntgetintr();
// Process-wide hook run before every wait of this layer that may block (null = none):
// a program that holds output for its own reader hands it over there, so that the
// reader never waits on it while this process waits on the network.
void ntsetwaithook(void (*hook)());

// TCP adapter pieces that have their own rules.
// Numeric dotted address: four parts, each decimal, octal (leading 0) or hex (0x); true and
// the address in network order when the text is one.
bool nttdot2ip(std::string_view text, in_addr* out);
// Host and port (as the binding gives them; a null pointer is "absent") to an address.
// An absent HOST is the IPv4 wildcard, an empty one this machine's own name.
int ntthp2addr(const std::string* host, const std::string* port, ntaddr* out, nterr* err);
int nttini(ntadp* a);
// The other adapters of the table (IPC, bequeath, TLS); see docs/session.md.
int ntusini(ntadp* a);
int ntpini(ntadp* a);
// The folder of IPC sockets: "ipc.directory", else /tmp/redori-ipc-UID.
std::string ntusdir(const ntprm& p);
int ntzini(ntadp* a);

// Convenience wrappers over the vector for the layers above.
int ntread(const ntadp* a, ntcx* cx, std::uint8_t* buf, std::size_t* len, nterr* err);
int ntwrite(const ntadp* a, ntcx* cx, const std::uint8_t* buf, std::size_t* len, nterr* err);
