// Network services negotiation: the negotiation packet that carries the services' data
// after ACCEPT, its data types and array form, the service table (supervisor,
// authentication, encryption, crypto-checksumming), the client's and the answering side's
// round loops, and the services' own minimal payloads. No service is ever made active by
// this build: each one tells the peer its level and that it is present.
//
// Byte format, big-endian, carried as the payload of session DATA packets:
//   packet:      0 4 magic DE AD BE EF | 4 2 total length (header included)
//                6 4 version stamp 0x09001000 | 10 2 service records | 12 1 services in error
//                13 .. service records, back to back
//   record:      0 2 service number | 2 2 sub-packets | 4 4 error code | 8 .. sub-packets
//   sub-packet:  0 2 data length | 2 2 data type | 4 .. data
//   array data (type 1): 0 4 magic | 4 2 element type | 6 4 count | 10 .. elements
// total length = 13 + 8 * records + 4 * sub-packets + data bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/ns/ns.h"

enum : int {
  NAE_BADTYPE = 2511,     // sub-packet data type outside the table
  NAE_BADPKT = 2512,      // lengths of a received packet do not add up
  NAE_MAGIC = 2514,       // received packet without the magic
  NAE_BADSVC = 2515,      // a service number outside the table
  NAE_NOANSWER = 2518,    // the peer's answer leaves out a service of the list
  NAE_BADPAYLOAD = 2519,  // a service's sub-packets are not what it expects
  NAE_RCVBLOCK = 2541,    // receive would block (header not complete)
  NAE_RCVPART = 2542,     // receive would block (rest of a packet)
  NAE_SENDPART = 2543,    // send incomplete
  NAE_SENDBLOCK = 2544,   // send would block
  NAE_AGAINSEND = 2545,   // non-blocking: call again to finish sending
  NAE_AGAINRECV = 2546,   // non-blocking: call again to receive
  NAE_NOMEM = 12634,
  NAE_SVCCLIENT = 12643,  // a service reported an internal error (client)
  NAE_SVCSERVER = 12676,  // same, answering side
  NAE_REQUIRED = 12679,   // services disabled or unavailable but required
  NAE_INTERNAL = 12699,   // any internal negotiation error (2501..3500)
};

inline constexpr uint32_t NA_MAGIC = 0xDEADBEEF;
inline constexpr uint32_t NA_VERSION = 0x09001000;
inline constexpr uint32_t NA_CHECK = 0xFEEBDAED;
inline constexpr uint32_t NA_CTXVER = 0x01001000;
inline constexpr uint16_t NA_NONBLOCK = 0xDBEF;
inline constexpr size_t NA_HDR = 13;
// Offsets in the packet header, the array data header and the sizes of the parts
// (the table at the top of this file).
enum : size_t {
  NAH_MAGIC = 0,
  NAH_LEN = 4,
  NAH_VER = 6,
  NAH_NSVC = 10,
  NAH_NERR = 12,
  NA_RECHDR = 8,     // service record before its sub-packets
  NA_SUBHDR = 4,     // sub-packet before its data
  NA_ARRAYHDR = 10,  // array data before its elements
};
inline constexpr size_t NA_FIRSTREAD = 2048;

// Service numbers.
enum : uint16_t { NAS_AUTH = 1, NAS_ENCR = 2, NAS_CKSUM = 3, NAS_SUPER = 4 };

// Data types (nacomvd).
enum : uint16_t {
  NAT_STRING = 0,
  NAT_RAW = 1,
  NAT_UB1 = 2,
  NAT_UB2 = 3,
  NAT_UB4 = 4,
  NAT_VERSION = 5,
  NAT_STATUS = 6,
  NAT_OTHER = 7,
  NAT_COUNT = 8,
};
// Name of a data type ("string" ...), null for 7 and beyond the table.
const char* natypename(uint16_t type);
// Fixed data size of a type, 0 for variable.
size_t natypesize(uint16_t type);

// Levels of the configuration keywords.
enum : int { NAL_REQUIRED = 0, NAL_REQUESTED = 1, NAL_REJECTED = 2, NAL_ACCEPTED = 3 };
// Level of a keyword ("REQUIRED", "TRUE", "ON", "REQUESTED", "REJECTED", "FALSE", "OFF",
// "ACCEPTED", any case); anything else is the default, ACCEPTED.
int nalevel(std::string_view word);

// ---- Packet layer ----

struct nasub {
  uint16_t type = 0;
  std::vector<uint8_t> data;
};
struct nasvc {
  uint16_t svc = 0;
  uint32_t err = 0;
  std::vector<nasub> subs;
};
struct napkt {
  uint32_t version = 0;
  uint8_t errcount = 0;
  std::vector<nasvc> svcs;  // in arrival order
};

// I/O callbacks: take or deliver up to *len bytes and set *len to what was done. 0, or
// NAE_SENDBLOCK / NAE_RCVBLOCK when nothing can be done now, or the connection's error.
using nasendfn = int (*)(void* arg, const uint8_t* buf, size_t* len);
using narecvfn = int (*)(void* arg, uint8_t* buf, size_t* len);

// Negotiation context.
struct nacom {
  uint32_t check = NA_CHECK;
  uint32_t ctxver = NA_CTXVER;
  void* owner = nullptr;
  uint8_t magic[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  nasendfn send = nullptr;
  narecvfn recv = nullptr;
  void* arg = nullptr;
  std::vector<nasvc> out;  // service records of the packet being built
  uint8_t outerrs = 0;     // services in error in the packet being built
  std::vector<uint8_t> sbuf;
  size_t ssent = 0;
  std::vector<uint8_t> rbuf;
  size_t rneed = 0, rhave = 0;
  uint32_t rversion = 0;
  uint16_t rsvcs = 0;
  uint8_t rerrs = 0;
};

int nacomin(void* owner, nasendfn send, narecvfn recv, void* arg, std::unique_ptr<nacom>* out);
// Adds a sub-packet to the record of service svc: raw data of a variable type (nacomsd), a
// number of a fixed-size type (nacomsu), an array of numbers (nacomsa). 0 or NAE_BADTYPE.
int nacomsd(nacom* c, uint16_t svc, uint16_t type, std::span<const uint8_t> data);
int nacomsu(nacom* c, uint16_t svc, uint16_t type, uint32_t value);
int nacomsa(nacom* c, uint16_t svc, uint16_t elemtype, std::span<const uint32_t> values);
// Records an error reported by a service in the packet being built.
void nacomse(nacom* c, uint16_t svc, uint32_t err);
// Assembles the records into c->sbuf (records with neither sub-packets nor error are left
// out). 0, or NAE_NOMEM when the packet would exceed 65535 bytes.
int nacomap(nacom* c);
// Writes the records at the start of out; *used = bytes written. 0 or NAE_BADPKT.
int nacomps(std::span<const nasvc> svcs, std::span<uint8_t> out, size_t* used);
// Encodes a whole packet (what nacomap does, without a context).
int naput(const napkt& p, std::vector<uint8_t>* out);
// Sends the assembled packet, resuming a partial send. 0, NAE_SENDPART, NAE_SENDBLOCK, or the
// callback's error.
int nacomsn(nacom* c);
// Receives and parses one packet, resumable. 0, NAE_RCVBLOCK / NAE_RCVPART, NAE_MAGIC,
// NAE_BADPKT, NAE_BADTYPE, or the callback's error.
int nacomrc(nacom* c, napkt* out);
// Parses a whole packet held in memory (what nacomrc does once all bytes are there).
int naparse(std::span<const uint8_t> in, napkt* out);
// Parses one service record at *pos, advancing it.
int nacomus(std::span<const uint8_t> in, size_t* pos, nasvc* out);
// Errors reported in a received packet: the number of records in error and the first code.
int nacomer(const napkt& p, uint32_t* first);
void nacompd(napkt* p);
// Array elements from a type-1 sub-packet written by nacomsa. 0 or NAE_BADPAYLOAD.
int nagetarray(const nasub& s, uint16_t* elemtype, std::vector<uint32_t>* values);

// ---- Services and the round loops ----

// Caller options (internal encoding).
enum : unsigned {
  NAO_NOSUPER = 1,  // leave the supervisor out
  NAO_NONE = 2,     // no service wanted: no negotiation at all
  NAO_REQUIRE = 4,  // services are required on this connection
};

struct nactx;
struct nasvcdef {
  uint16_t no;
  const char* name;
  size_t namel;
  // Client: the first packet's record. Returns 0 or an error.
  int (*compose)(nactx* x, int idx);
  // Client: the peer's answer (null when absent); answering side: the caller's record,
  // answered at once. *complete is set when the service is done. 0 or an error.
  int (*receive)(nactx* x, int idx, const nasvc* rec, bool* complete);
  // Installs the agreed service on the connection.
  int (*install)(nactx* x, int idx);
};
extern const nasvcdef natab[4];

// Services context of one connection.
struct nactx : nsext {
  const nasvcdef* list = natab;
  size_t nlist = 4;
  int round = 0;
  size_t done = 0;
  bool server = false;
  uint16_t nonblock = 0;  // NA_NONBLOCK: return instead of waiting
  bool inited = false;    // the service list and levels are chosen
  bool sending = false;   // a packet is partly sent
  bool failing = false;   // the packet being sent reports an error; fail after it
  int levels[5] = {NAL_ACCEPTED, NAL_ACCEPTED, NAL_ACCEPTED, NAL_ACCEPTED, NAL_ACCEPTED};
  int peerlevels[5] = {-1, -1, -1, -1, -1};
  std::unique_ptr<nacom> com;
  napkt rx;
};

// Chooses the service list and reads the levels (options NAO_*). 0, or 12679.
int na_init_connection(nactx* x, unsigned options, const ntprm& prm, std::string_view security);
int na_client(nactx* x);
int na_server(nactx* x);
int na_coco(nactx* x);
// One call of the negotiation; resumable when the non-blocking marker is set.
int naconnect(nactx* x, unsigned options, const ntprm& prm, std::string_view security);
void nadisc(nactx* x);

// Fills the session layer's services seam, so that nscall and nsaccept negotiate.
void nainstall(nsgbl* g);
