// Naming: turns a connect string into a connect descriptor. Owns the naming
// adapter table and its adapters (address files, host names), the search
// path and default domain read from the parameter table, and the
// network-interface entry niqname that completes a descriptor with the
// client's identity.
#pragma once

#include <cstddef>

#include "core/kge/kgeerr.h"
#include "net/nl/nl.h"

enum : int {
  NNFE_NOMEM = 400,         // out of memory
  NNFE_BUFSMALL = 404,      // a buffer too small
  NNFE_NONAME = 406,        // the adapter does not know the name
  NIQE_UNRESOLVED = 12154,  // the connect string could not be resolved
  NIQE_TOOLONG = 12163,     // a name or descriptor does not fit
  NIQE_NOHO = 12166,        // a descriptor with DESCRIPTION/HO
};
static_assert(NIQE_UNRESOLVED == KGEN_UNRESOLVED);  // the legacy calls test for it

inline constexpr std::size_t NNF_MAXANSWER = 4096;  // an adapter's answer
inline constexpr std::size_t NNF_MAXNAME = 512;     // a qualified name
inline constexpr std::size_t NIQ_MAXNAME = 255;     // longest name is one less
// Address files are read again after a change, but not sooner than this
// many ticks (centiseconds) after the previous load.
inline constexpr long long NNF_RELOAD_TICKS = 200;

// What naming asks of the operating system; tests put their own in.
struct nnplat {
  bool (*hostok)(const char* host);  // the host name resolves
  // Each writes a zero-terminated text and returns its length, 0 for none.
  std::size_t (*domain)(char* buf, std::size_t sz);    // the host's domain
  std::size_t (*nodename)(char* buf, std::size_t sz);  // the local node name
  std::size_t (*username)(char* buf, std::size_t sz);  // the real user's name
  long long (*ticks)();                                // centiseconds, monotonic
};
extern const nnplat nnsysplat;

struct nnfeng;  // the naming engine, started on first use

struct nnctx {
  nlpatab* params;         // settings (not owned); null reads as empty
  const char* descriptor;  // a descriptor text the caller carries, or null
  const nnplat* plat;      // null: nnsysplat
  nnfeng* eng;             // null until first use; freed by nnfterm
};

void nnfterm(nnctx* ctx);

// Resolves a name through the adapters of the search path. A name that
// begins with "(" is copied to both outputs. canon receives the name the
// answer was found under; it may be null.
int nnfsn2a(nnctx* ctx, const char* name, std::size_t namel, char* desc, std::size_t descsz,
            std::size_t* descl, char* canon, std::size_t canonsz, std::size_t* canonl);

// The method and file of the adapter that answered last ("" when none).
int nnfgsrc(const nnctx* ctx, const char** method, const char** file);

// Qualifies a name with the default domain: empty becomes the domain; a
// trailing "." is dropped; a name with a "." after its first character is
// left alone; otherwise ".domain" is appended when there is a domain.
int nnciqdn(const char* name, std::size_t namel, const char* domain, std::size_t domainl, char* out,
            std::size_t outsz, std::size_t* outl);

// The network-interface entry of the connect: a descriptor is taken as it
// is, anything else is resolved as a name; the result is completed with the
// client identity and written to buf with a zero byte.
int niqname(nnctx* ctx, const char* cs, std::size_t csl, char* buf, std::size_t bufsz,
            std::size_t* outl);

// Completes a descriptor tree in place (it may get a new top): wraps it in a
// DESCRIPTION when it has none, and gives every DESCRIPTION a CONNECT_DATA
// with a fresh CID and the optional SERVER and CLIENT_REGISTRATION entries.
int niqnamcd(nnctx* ctx, nlnvnode** tree);
