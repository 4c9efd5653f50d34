// Inside the transport layer: the stream record and the operations that the TCP, IPC,
// bequeath and TLS adapters share. Every adapter keeps its descriptors non-blocking
// underneath and waits in poll() together with the interrupt descriptor.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "net/nt/nt.h"

// One stream connection (or a listener). For a socket rfd and wfd are the same
// descriptor; the answering end of a bequeath may read and write two pipes.
struct ntttcx : ntcx {
  int fd = -1;         // the descriptor read from (a listener's socket)
  int wfd = -1;        // the descriptor written to: fd, or a pipe of its own
  bool sock = true;    // a socket (recv/send); else plain read/write
  std::string fdtext;  // the descriptor as decimal text, for handing it to a child
  sockaddr_storage local{};
  sockaddr_storage peer{};
  unsigned flags = 0;  // NTF_*
  int retrylimit = 8;  // seconds
  int rdtimeout = -1;  // ms a blocking read may wait, as the caller asked; -1: see rdlimit
  // The parameter file's bounds on a calling connection (ms, -1 none). A wait past
  // one of them means the peer is gone: the connection is shut for good, so that
  // no later call reads a late answer as its own.
  int rdlimit = -1;
  int wrlimit = -1;
  // Bytes went out since the last read: what answers them is not in yet.
  bool sent = false;
  bool owns = true;
  bool listener = false;
  ~ntttcx() override;
  void setfd(int d) { fd = wfd = d; }
};

// Characteristics of the local streams (IPC, bequeath): TCP's without urgent data.
inline constexpr std::uint16_t NTIPC_CHAR = NTTCP_CHAR & ~std::uint16_t{0x0400};

inline ntttcx* tcx(ntcx* c) {
  return static_cast<ntttcx*>(c);
}

// Fills the error block (when given) and returns -1.
int ntfail(nterr* err, int op, int ntno, int oserr);
// The same with a system error mapped by operation.
int ntfailsys(nterr* err, int op, int e, bool nonblock = false);
// Runs the wait hook of ntsetwaithook(), if any.
void ntbeforewait();
// Runs the wait hook (unless timeout_ms is 0), then waits until fd is ready for events,
// the interrupt descriptor is readable, or the time runs out (-1: no bound). 0 when ready, else
// NTE_INTR / NTE_TIMEOUT / NTE_SYSERR (errno in *oserr).
int ntwaitfd(int fd, short events, int timeout_ms, int* oserr);
// Shuts a connection for good after a wait past a setting's bound.
void ntlose(ntttcx* c);
// Accepts one connection on a listener into *out (a fresh record); the caller finishes it.
int ntaccept(ntttcx* l, const ntopt* o, std::unique_ptr<ntttcx>* out, nterr* err);

// TCP pieces the TLS adapter builds on: a call through the address's addresses in order,
// a listener, and the options every accepted TCP connection gets.
int nttcall(ntgbl* g, const ntaddr* a, const ntopt* o, ntttcx* c, nterr* err);
int nttlisten(const ntaddr* a, const ntopt* o, ntttcx* c, nterr* err);
void nttfinish(ntgbl* g, ntttcx* c);

// The stream operations every adapter over descriptors shares (slots 4 to 11).
int nttdisc(ntcxp* cx, int how, nterr* err);
int nttwr(ntcx* cx, const std::uint8_t* buf, std::size_t* len, nterr* err);
int nttrd(ntcx* cx, std::uint8_t* buf, std::size_t* len, nterr* err);
int nttctl(ntcx* cx, int req, int* val, nterr* err);
int nttwt(ntcx* cx, int events, int timeout_ms, int* ready, nterr* err);
int snttmoredata(ntcx* cx, std::size_t* pending, nterr* err);
int sntseltst(ntcx* cx, int* ready, nterr* err);
