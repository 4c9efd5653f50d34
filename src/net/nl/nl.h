// Network library: NV pairs (the tree form of every connect descriptor and
// list-valued setting), the parameter files and their table, the file
// finder, and the library's own small error stack.
//
// Every function returns an error number of this layer (0 is success) and
// writes its out-values only on success, except where a comment says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>

// ---------------------------------------------------------------------------
// NV pairs
//
// Text grammar (white space may stand before and after every token):
//   binding := "(" name "=" value ")"
//   value   := atom | binding { binding }
// A token is either a run of characters up to its ending character or a
// quoted string. A backslash keeps the next character in the token whatever
// it is (the backslash stays too); trailing white space of an unquoted token
// is dropped unless escaped. "..." is stored without the quotes, '...' keeps
// them. The writer's canonical form has no white space at all.
//
// Paths: components separated by "/", compared without regard to case; the
// first component names the top node itself.
// ---------------------------------------------------------------------------

enum : int {
  NLNVE_NOTFOUND = 301,  // name not found, or the list has no children
  NLNVE_BADNODE = 302,   // null, not live, or a placeholder
  NLNVE_SYNTAX = 303,    // syntax error in the text (351..375 inside)
  NLNVE_PATHSYN = 304,   // syntax error in a path (351..375 inside)
  NLNVE_NOPATH = 305,    // path not found
  NLNVE_NOMEM = 306,     // out of memory
  NLNVE_NOTATOM = 308,   // a list where an atom was asked for
  NLNVE_ATOMVAL = 309,   // cannot insert below an atom with a value
  NLNVE_COPY = 310,      // a copied tree's text no longer parses
  NLNVE_INDEX = 311,     // child index out of range
  NLNVE_BUFSMALL = 312,  // output buffer too small
  NLNVE_NOARG = 313,     // required argument missing
  NLNVE_EOT = 351,       // unexpected end of text
  NLNVE_LEFTOVER = 371,  // text left over after the binding
  NLNVE_LPAREN = 372,    // "(" expected
  NLNVE_RPAREN = 373,    // ")" expected
  NLNVE_EQUALS = 374,    // "=" expected
  NLNVE_SLASH = 375,     // "/" expected in a path
  NLNVE_BADNAME = 381,   // a name outside the allowed keyword lists
};

// Node flags.
enum : std::uint8_t {
  NLNVF_ATOM = 1,         // the value is an atom
  NLNVF_PLACEHOLDER = 2,  // skipped by every walk
  NLNVF_FIRST = 4,        // first child of its parent (prev is the parent)
};

inline constexpr std::uint8_t NLNV_LIVE = 0x55;

// Deepest nesting the parser accepts; far beyond any real descriptor, and
// low enough that hostile text cannot exhaust the stack.
inline constexpr int NLNV_MAXDEPTH = 128;

struct nlnvnode {
  char* name;  // not terminated
  std::size_t namel;
  char* val;  // atom text, zero byte after it
  std::size_t vall;
  nlnvnode* child;                // first child of a list
  nlnvnode* next;                 // next sibling
  nlnvnode* prev;                 // parent when NLNVF_FIRST, else previous sibling
  std::uint8_t live;              // NLNV_LIVE while valid
  std::uint8_t flags;             // NLNVF_*
  std::pmr::memory_resource* mr;  // where the node and its texts came from
};

// New nodes and texts come from the current default memory resource, which
// each node remembers so it is freed where it came from.

// Where a parse stopped: the parser's own number (351..375) and the offset
// into the text (or the path).
struct nlnverr {
  int code;
  std::size_t offset;
};

// Parses exactly one binding that fills the text. On a syntax error returns
// 303 and, when err is not null, fills it even though the call failed.
int nlnvcrb(const char* text, std::size_t len, nlnvnode** tree, nlnverr* err);
// Frees the node and everything below it; the siblings stay linked.
int nlnvdeb(nlnvnode* tree);
// Writes the canonical text of the tree and its following siblings. A zero
// byte is added only when there is room for it.
int nlnvcrs(const nlnvnode* tree, char* buf, std::size_t buflen, std::size_t* outlen);
// Length of what nlnvcrs writes, the zero byte not counted.
int nlnvszs(const nlnvnode* tree, std::size_t* len);
int nlnvfbp(nlnvnode* tree, const char* path, std::size_t pathl, nlnvnode** node, nlnverr* err);
// paths: null-terminated array, tried in order.
int nlnvfbt(nlnvnode* tree, const char* const* paths, nlnvnode** node, nlnverr* err);
int nlnvgap(nlnvnode* tree, const char* path, std::size_t pathl, const char** val,
            std::size_t* vall, nlnverr* err);
int nlnvdbp(nlnvnode* tree, const char* path, std::size_t pathl, nlnverr* err);
int nlnvibp(nlnvnode* tree, const char* path, std::size_t pathl, const char* text,
            std::size_t textl, nlnverr* err);
// Appends the binding as the last child of target; the tree then owns it.
// A binding that is already linked somewhere, or that would make a cycle,
// is copied instead and the caller keeps the original.
int nlnvibb(nlnvnode* binding, nlnvnode* target);
int nlnvlkn(const nlnvnode* tree, const char* name, std::size_t namel);
// On an empty list returns 301 and still sets count to 0.
int nlnvnnv(const nlnvnode* node, std::size_t* count);
int nlnvgin(nlnvnode* node, std::size_t index, nlnvnode** child);
int nlnvgta(const nlnvnode* node, const char** val, std::size_t* vall);
int nlnvgtn(const nlnvnode* node, const char** name, std::size_t* namel);
int nlnvisa(const nlnvnode* node);
int nlnvuva(nlnvnode* node, const char* text, std::size_t textl);
// Same copy rule as nlnvibb.
int nlnvuvb(nlnvnode* node, nlnvnode* subtree);
// keywords: null-terminated array; an entry may hold several names separated
// by ":". vals/lens have one slot per keyword; every slot is set, to
// (nullptr, 0) when its keyword is absent. Values point into the tree.
int nlnvlet(const nlnvnode* node, const char* const* keywords, const char** vals,
            std::size_t* lens);
// On 381 copies the offending name into namebuf when it fits (with a zero
// byte when there is room) and sets namel to the copied length (0 if it did
// not fit). Either keyword list may be null.
int nlnvcet(const nlnvnode* node, const char* const* kw1, const char* const* kw2, char* namebuf,
            std::size_t bufl, std::size_t* namel);
// For each keyword whose value length is not 0, inserts (name=value) into
// node; a leading "/" of the keyword is dropped and only its first
// ":"-alternative is used.
int nlnviet(nlnvnode* node, const char* const* keywords, const char* const* vals,
            const std::size_t* lens);
