// Network library: NV pairs (the tree form of every connect descriptor and
// list-valued setting), the parameter files and their table, the file
// finder, and the library's own small error stack.
//
// Every function returns an error number of this layer (0 is success) and
// writes its out-values only on success, except where a comment says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string_view>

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
// Copies one binding (without its following siblings) by writing it out and
// parsing it back; 310 when the text no longer parses.
int nlnvcpb(const nlnvnode* binding, nlnvnode** copy);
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

// ---------------------------------------------------------------------------
// The library's own error stack: parameter-file errors are pushed here so
// that a caller can see every problem of a file, not only the first.
// ---------------------------------------------------------------------------

inline constexpr int NLEP_DEPTH = 8;

struct nlepctx {
  int errs[NLEP_DEPTH];  // oldest first
  int count;             // entries in errs; the oldest are dropped when full
};

// Pushes an error number; a null context ignores it.
void nlepepe(nlepctx* ctx, int err);
// The most recent error, 0 when none.
int nleptop(const nlepctx* ctx);
void nlepclr(nlepctx* ctx);

// ---------------------------------------------------------------------------
// Parameter files
//
// Line syntax: "#" in column 1 starts a comment line; names start in column
// 1 (a non-blank line that starts with a blank is 425 and is skipped); one
// or more names separated by "," then "=" and the value. A value goes on
// over line ends when the next line starts with a blank, a line end or "#"
// (or ")" while one parenthesis is open); runs of blanks fold to one space;
// "#" outside quotes starts a comment; quoted text is taken unchanged; a
// backslash before one of  " # ' ( ) = \  makes that character plain text,
// before a line end it continues the value, before anything else both
// characters are kept. "ifile=<path>" reads another file in place, nested
// at most NLPA_MAXINCLUDE deep.
// ---------------------------------------------------------------------------

enum : int {
  NLPAE_NOMEM = 402,      // out of memory
  NLPAE_NOTAB = 404,      // no table
  NLPAE_OPEN = 405,       // file cannot be opened (or is not a regular file)
  NLPAE_NOTFOUND = 408,   // parameter not found
  NLPAE_NOTBOOL = 409,    // not a boolean
  NLPAE_EOF = 422,        // unexpected end of file
  NLPAE_EMPTYNAME = 423,  // empty name
  NLPAE_NAMEEND = 424,    // "=" or "," expected
  NLPAE_INDENT = 425,     // text on a line that begins with white space
  NLPAE_VALUE = 427,      // value syntax, or list index
  NLPAE_NESTING = 430,    // include nested too deep
  NLFNE_TOOLONG = 820,    // path longer than the caller's buffer
  NLFNE_NOTFOUND = 821,   // file not found
};

inline constexpr int NLPA_MAXINCLUDE = 4;
inline constexpr std::size_t NLPA_MAXPATH = 1024;

// Where to look for a file. Every pointer may be null.
struct nlfndesc {
  const char* name;     // file name (absolute names are used as they are)
  const char* ext;      // extension, appended after a "."
  const char* envvar;   // environment variable naming a directory
  const char* fixdir;   // fixed directory
  const char* homesub;  // directory below ARDEN_HOME, e.g. "network/admin"
  bool mustexist;
};

// The system ardnet.conf ($ANS_ADMIN, /var/opt/arden,
// $ARDEN_HOME/network/admin); the user's own copy is .ardnet.conf in HOME.
inline constexpr nlfndesc NLPA_SYSFILE = {"ardnet",         "conf",          "ANS_ADMIN",
                                          "/var/opt/arden", "network/admin", true};

// Finds a file: an absolute name; the directory in envvar; fixdir; then
// $ARDEN_HOME/homesub (a must-exist file not found there is 821 without
// trying further); then the bare name. Without mustexist the first
// candidate is returned unchecked. Writes the path with a zero byte.
int nlfncons(const nlfndesc* fd, char* path, std::size_t pathsz, std::size_t* pathl);

struct nlpatab;  // the parameter table, keyed by lower-cased name

// Creates *tab when it is null, then reads the file fd names (when fd is not
// null) and the name=value texts of argv (parsed as lines of a file named
// "argv", "ifile" settings first). Every error is pushed on ectx; the first
// one is returned, and what was read before it stays in the table.
int nlpains(nlepctx* ectx, nlpatab** tab, const nlfndesc* fd, const char* const* argv,
            std::size_t argc);
// Reads parameter-file text from memory into the table; name is the file
// name recorded for it.
int nlpaparse(nlepctx* ectx, nlpatab* tab, const char* text, std::size_t len, const char* name);
// Loads the client's ardnet.conf (user file, else system file). 0 when a file
// was read, even with syntax errors (they are on ectx); else the finder's
// error, and the table stays as it was.
int nlpaload(nlepctx* ectx, nlpatab** tab);

// Notes about settings that are passed over (a parameter file line that cannot
// be read, a value out of range) go to the one sink the program installs, such
// as its trace log; without one they are dropped. Readers of settings in this
// layer and above call nlnote; the note is only valid during the call.
using nlnotefn = void (*)(std::string_view note);
void nlnoteset(nlnotefn sink);
void nlnote(std::string_view note);
void nlpatrm(nlepctx* ectx, nlpatab* tab);

// The value text (index 0) or the index-th element of a "(a, b, ...)" list
// value. Values are zero-terminated and live as long as the table.
int nlpagsp(nlepctx* ectx, nlpatab* tab, const char* name, std::size_t namel, std::size_t index,
            const char** val, std::size_t* vall);
int nlpagvc(nlepctx* ectx, nlpatab* tab, const char* name, std::size_t namel, std::size_t* count);
int nlpagbp(nlepctx* ectx, nlpatab* tab, const char* name, std::size_t namel, bool* val);
int nlpagip(nlepctx* ectx, nlpatab* tab, const char* name, std::size_t namel, long* val);
int nlpagup(nlepctx* ectx, nlpatab* tab, const char* name, std::size_t namel, unsigned long* val);
// Parameter files shared by the whole process, so that a connect does not read
// and parse the same files again. The table of a file is read once and handed
// to every later caller while that file and every file it included are
// unchanged on disk: device, inode, size and modification time, one lstat of
// each per call. A file whose modification time is too recent to tell a later
// write in the same clock tick apart is read again on the next call.
// Ownership and threads: the cache belongs to the process and lasts until it
// ends; a mutex guards it, so any thread may call. A table handed out is never
// written again (its list values are split when it is read), so any number of
// threads may read it at once, and it lives while anyone holds it.
using nlpashared = std::shared_ptr<nlpatab>;
// The file at path (as nlpains reads it, without argv): 0 or the first error
// of the read, which a cached table answers again on every call. *out gets the
// table read even when that failed; a file that could not be opened (405) or
// read to its end (402) is not kept and is tried again next time. ectx gets
// the errors; notes about skipped lines are made only by the call that reads.
int nlpashr(nlepctx* ectx, const char* path, nlpashared* out);
// nlpaload through the same cache (the user file, else the system file); *out
// stays null when no file was found.
int nlpaloadshr(nlepctx* ectx, nlpashared* out);

// The top-level file read into the table and the first file it included;
// either may come back empty ("").
int nlpainf(nlepctx* ectx, const nlpatab* tab, const char** file, const char** ifile);
