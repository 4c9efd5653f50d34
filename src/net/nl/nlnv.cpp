// NV pairs: parser, walks, writer and tree edits.
//
// The trees come from outside input (parameter files, packets), so the
// parser checks every step against the text's end, bounds its nesting, and
// frees what it built when it fails. Every walk over a tree is iterative:
// trees grown by insertion are not bounded by the parser's depth limit.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/kgd/kgd.h"
#include "net/nl/nl.h"

namespace {

// Atoms emptied by freeing their last child share this text instead of
// allocating, so that freeing can never fail.
constexpr char kEmpty[] = "";

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Every name comparison in this file goes through this helper: stored node names, path components,
// keyword alternatives and lookup names are all compared with kgdieq over counted text, so none of
// them needs a terminating NUL.
bool same_name(const char* a, std::size_t al, const char* b, std::size_t bl) {
  return kgdieq({a, al}, {b, bl});
}

// Every public entry point checks its node with this first. destroy_node sets live to 0 before it
// frees a node, and placeholders are never handed out as results.
bool usable(const nlnvnode* n) {
  return n != nullptr && n->live == NLNV_LIVE && (n->flags & NLNVF_PLACEHOLDER) == 0;
}

bool is_atom(const nlnvnode* n) {
  return (n->flags & NLNVF_ATOM) != 0;
}

// Returns p itself when p is not a placeholder; otherwise it follows next until it finds a node
// that is not a placeholder, or reaches null.
template <class N>
N* first_live(N* p) {
  while (p != nullptr && (p->flags & NLNVF_PLACEHOLDER) != 0) p = p->next;
  return p;
}

// The parent of a node, or null for a top node (and its siblings).
template <class N>
N* parent_of(N* n) {
  while (n != nullptr && (n->flags & NLNVF_FIRST) == 0) n = n->prev;
  // Only a first child carries NLNVF_FIRST, and its prev is the parent; every later sibling's prev
  // is the sibling before it. For children A (first), B and C of P, parent_of(C) steps C to B to A
  // and returns A->prev, which is P. A top node has neither the flag nor a parent, so the loop
  // runs off to null.
  return n != nullptr ? n->prev : nullptr;
}

// Climbs one parent at a time. Each step costs one pass back over the siblings before the node.
bool is_ancestor_or_self(const nlnvnode* anc, const nlnvnode* n) {
  for (; n != nullptr; n = parent_of(n))
    if (n == anc) return true;
  return false;
}

// Allocates the stored length plus one, zeroed, so the text is always NUL-terminated. For "ab"
// with squote the result is "'ab'" in 5 bytes, and the caller must record the length as 4.
// free_text relies on that length to free the same size.
char* dup_text(std::pmr::memory_resource* mr, const char* p, std::size_t n, bool squote) {
  std::size_t stored = n + (squote ? 2 : 0);
  auto* t = static_cast<char*>(mr->allocate(stored + 1, 1));
  std::memset(t, 0, stored + 1);
  char* w = t;
  if (squote) *w++ = '\'';
  if (n != 0) std::memcpy(w, p, n);
  if (squote) w[n] = '\'';
  return t;
}

// The size passed back must be the stored length plus one, matching dup_text. The shared kEmpty
// text was never allocated, so it is skipped.
void free_text(std::pmr::memory_resource* mr, char* p, std::size_t n) {
  if (p != nullptr && p != kEmpty) mr->deallocate(p, n + 1, 1);
}

// The resource is recorded in the node, so the node and its texts are later freed through the same
// resource even if the default resource changes. The parser relies on a new node having null links
// and no flags.
nlnvnode* new_node() {
  std::pmr::polymorphic_allocator<nlnvnode> a(std::pmr::get_default_resource());
  nlnvnode* n = a.new_object<nlnvnode>();
  n->mr = a.resource();
  n->live = NLNV_LIVE;
  return n;
}

void destroy_node(nlnvnode* n) {
  std::pmr::memory_resource* mr = n->mr;
  free_text(mr, n->name, n->namel);
  // A list node's val is not its own text, so it is freed only for atoms. mr is read before the
  // node itself is deleted.
  if (is_atom(n)) free_text(mr, n->val, n->vall);
  n->live = 0;
  std::pmr::polymorphic_allocator<nlnvnode>(mr).delete_object(n);
}

// Frees an unlinked node and everything below it without recursion: always
// descend into the first remaining child, detaching it, so the current leaf
// is always a first child whose prev is its parent.
void free_tree(nlnvnode* root) {
  nlnvnode* n = root;
  for (;;) {
    if (!is_atom(n) && n->child != nullptr) {
      nlnvnode* c = n->child;
      n->child = nullptr;
      c->prev = n;
      c->flags |= NLNVF_FIRST;
      n = c;
      continue;
    }
    // The root is checked before its prev and next are read. Those links belong to whatever held
    // it, so its siblings are never freed. Trace for R with children A and B: A is destroyed, B
    // becomes the first child of R and is destroyed, then R is destroyed.
    if (n == root) {
      destroy_node(n);
      return;
    }
    nlnvnode* p = n->prev;
    nlnvnode* s = n->next;
    destroy_node(n);
    // The next sibling is promoted to first child of p. With no sibling left, p has no children
    // and is destroyed on the next pass.
    if (s != nullptr) {
      s->prev = p;
      s->flags |= NLNVF_FIRST;
      n = s;
    } else {
      n = p;
    }
  }
}

// Lets a unique_ptr own a whole subtree. A failed parse, or a bad_alloc unwinding through it,
// frees whatever part was built.
struct TreeDeleter {
  void operator()(nlnvnode* n) const { free_tree(n); }
};
using TreePtr = std::unique_ptr<nlnvnode, TreeDeleter>;

// Frees the children of a list node and leaves it with no value.
void drop_children(nlnvnode* n) {
  // Only the child links are cleared. The caller must set val, vall and the atom flag itself.
  nlnvnode* c = n->child;
  n->child = nullptr;
  while (c != nullptr) {
    nlnvnode* s = c->next;
    c->next = c->prev = nullptr;
    free_tree(c);
    c = s;
  }
}

// Depth-first walk of root and what is below it (not root's siblings),
// skipping placeholders. enter/leave return 0 to go on, anything else stops
// the walk and is returned. A node without the live mark stops it with 302.
template <class Enter, class Leave>
int walk(const nlnvnode* root, Enter enter, Leave leave) {
  // For (a=(b=1)(c=2)) the calls are: enter a, enter b, leave b, enter c, leave c, leave a. The
  // live mark is checked on each node before it is entered.
  const nlnvnode* n = root;
  for (;;) {
    if (n->live != NLNV_LIVE) return NLNVE_BADNODE;
    if (int r = enter(n)) return r;
    const nlnvnode* c = is_atom(n) ? nullptr : first_live(n->child);
    if (c != nullptr) {
      n = c;
      continue;
    }
    if (int r = leave(n)) return r;
    // The climb stops as soon as it is back at root, before root's siblings are looked at.
    // Otherwise it moves to the next live sibling, or to the parent, which is then left.
    for (;;) {
      if (n == root) return 0;
      const nlnvnode* nx = first_live(n->next);
      if (nx != nullptr) {
        n = nx;
        break;
      }
      n = parent_of(n);
      if (int r = leave(n)) return r;
    }
  }
}

// A writer that only counts when buf is null.
struct Sink {
  char* buf;
  std::size_t cap;
  std::size_t len = 0;
  int put(const char* p, std::size_t k) {
    // Compared as cap - len, so that len + k can never overflow. When the text does not fit,
    // whatever was already written stays in buf.
    if (cap - len < k) return NLNVE_BUFSMALL;
    if (buf != nullptr && k != 0) std::memcpy(buf + len, p, k);
    len += k;
    return 0;
  }
};

// Writes exactly the stored bytes with no spacing. Atom A with value 1 becomes "(A=1)"; list L
// holding it becomes "(L=(A=1))". Single-quoted texts keep their quotes, so the parser can read
// the output back.
int write_one(const nlnvnode* root, Sink& s) {
  return walk(
      root,
      [&](const nlnvnode* n) {
        if (int r = s.put("(", 1)) return r;
        if (int r = s.put(n->name, n->namel)) return r;
        if (int r = s.put("=", 1)) return r;
        return is_atom(n) ? s.put(n->val, n->vall) : 0;
      },
      [&](const nlnvnode*) { return s.put(")", 1); });
}

// The tree is written first, then each of its live siblings in order, one after another.
int write_all(const nlnvnode* tree, Sink& s) {
  for (const nlnvnode* p = tree; p != nullptr; p = first_live(p->next))
    if (int r = write_one(p, s)) return r;
  return 0;
}

enum class End { Name, Atom, Path };

// Offsets into the parser's text. squote means the token was in single quotes: those quotes are
// stripped here and added back by dup_text, while double quotes are dropped for good.
struct Token {
  std::size_t start;
  std::size_t len;
  bool squote;
};

// A cursor over counted text, which needs no NUL. fail moves the cursor to the error position and
// records the code and position in err_.
class Parser {
 public:
  Parser(const char* s, std::size_t n) : s_(s), n_(n) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= n_; }
  const nlnverr& error() const { return err_; }
  const char* text(const Token& t) const { return s_ + t.start; }

  void skip_ws() {
    while (pos_ < n_ && is_ws(s_[pos_])) ++pos_;
  }
  void advance() { ++pos_; }
  char peek() const { return s_[pos_]; }

  // Reads one token and stops on its ending character (not consumed). In
  // path mode the end of the text also ends a token.
  int token(End end, Token& t) {
    skip_ws();
    if (pos_ >= n_) {
      if (end != End::Path) return fail(NLNVE_EOT);
      // In path mode, a component at the end of the text is read as an empty token.
      t = {pos_, 0, false};
      return 0;
    }
    char q = s_[pos_];
    if (q == '"' || q == '\'') return quoted(end, q, t);
    std::size_t start = pos_;
    std::size_t kept = pos_;
    while (pos_ < n_) {
      char c = s_[pos_];
      if (c == '\\') {
        if (pos_ + 1 >= n_) return fail_at(NLNVE_EOT, n_);
        pos_ += 2;
        kept = pos_;
        continue;
      }
      if (ends(end, c)) break;
      // A name never holds a bare parenthesis: without this, a missing "="
      // would swallow the following bindings into one long name.
      if (end == End::Name && (c == '(' || c == ')')) return fail(NLNVE_EQUALS);
      ++pos_;
      if (!is_ws(c)) kept = pos_;
    }
    // Outside path mode the ending character is required, so running out of text is NLNVE_EOT.
    if (pos_ >= n_ && end != End::Path) return fail(NLNVE_EOT);
    t = {start, kept - start, false};
    return 0;
  }

  int fail(int code) { return fail_at(code, pos_); }
  int fail_at(int code, std::size_t at) {
    pos_ = at;
    err_ = {code, at};
    return code;
  }

 private:
  static bool ends(End end, char c) {
    switch (end) {
      case End::Name:
        return c == '=';
      case End::Atom:
        return c == ')';
      case End::Path:
        return c == '/';
    }
    return false;
  }

  // Whitespace just inside the opening quote is skipped; trailing whitespace inside the quotes is
  // kept. A backslash skips the next character, so an escaped quote does not close the token. For
  // 'ab' read as a name, the token is "ab" with squote set, and it is stored as "'ab'" with length
  // 4.
  int quoted(End end, char q, Token& t) {
    ++pos_;
    skip_ws();
    std::size_t start = pos_;
    for (;;) {
      if (pos_ >= n_) return fail(NLNVE_EOT);
      char c = s_[pos_];
      if (c == '\\') {
        if (pos_ + 1 >= n_) return fail_at(NLNVE_EOT, n_);
        pos_ += 2;
        continue;
      }
      if (c == q) break;
      ++pos_;
    }
    t = {start, pos_ - start, q == '\''};
    ++pos_;
    skip_ws();
    // After the closing quote, only whitespace may come before the mode's ending character.
    // Anything else yields the error naming the character that was missing.
    if (pos_ >= n_) return end == End::Path ? 0 : fail(NLNVE_EOT);
    if (ends(end, s_[pos_])) return 0;
    switch (end) {
      case End::Name:
        return fail(NLNVE_EQUALS);
      case End::Atom:
        return fail(NLNVE_RPAREN);
      case End::Path:
        return fail(NLNVE_SLASH);
    }
    return fail(NLNVE_SYNTAX);
  }

  const char* s_;
  std::size_t n_;
  std::size_t pos_ = 0;
  nlnverr err_{0, 0};
};

// binding := "(" name "=" value ")"; value := atom | binding { binding }.
// May throw std::bad_alloc; whatever was built is freed by the TreePtr.
int read_binding(Parser& p, int depth, TreePtr& out) {
  p.skip_ws();
  if (p.at_end()) return p.fail(NLNVE_EOT);
  if (p.peek() != '(') return p.fail(NLNVE_LPAREN);
  // Refuse another level rather than let hostile text exhaust the stack.
  if (depth >= NLNV_MAXDEPTH) return p.fail(NLNVE_LPAREN);
  p.advance();
  Token name;
  if (int r = p.token(End::Name, name)) return r;
  // token in name mode returns success only with the cursor on "=".
  p.advance();  // "="
  // The node is created only after its name has been read. From here on, every early return frees
  // it through the TreePtr.
  TreePtr node(new_node());
  node->name = dup_text(node->mr, p.text(name), name.len, name.squote);
  node->namel = name.len + (name.squote ? 2 : 0);
  p.skip_ws();
  if (p.at_end()) return p.fail(NLNVE_EOT);
  if (p.peek() == '(') {
    nlnvnode* last = nullptr;
    for (;;) {
      TreePtr child;
      // Each child is built under its own TreePtr and released only once it has parsed. It is then
      // linked at once, so the parent's TreePtr owns it from that moment.
      if (int r = read_binding(p, depth + 1, child)) return r;
      nlnvnode* c = child.release();
      if (last == nullptr) {
        node->child = c;
        // The first child points back at its parent and is flagged; later children point at the
        // sibling before them. parent_of and free_tree depend on this layout.
        c->prev = node.get();
        c->flags |= NLNVF_FIRST;
      } else {
        last->next = c;
        c->prev = last;
      }
      last = c;
      p.skip_ws();
      if (p.at_end()) return p.fail(NLNVE_EOT);
      char c0 = p.peek();
      if (c0 == ')') break;
      if (c0 != '(') return p.fail(NLNVE_RPAREN);
    }
  } else {
    Token val;
    // An atom ends at ")" and may be empty: "(A=)" stores an allocated empty text with vall 0.
    if (int r = p.token(End::Atom, val)) return r;
    node->val = dup_text(node->mr, p.text(val), val.len, val.squote);
    node->vall = val.len + (val.squote ? 2 : 0);
    node->flags |= NLNVF_ATOM;
  }
  // Both branches leave the cursor on ")".
  p.advance();  // ")"
  out = std::move(node);
  return 0;
}

// The text must hold exactly one binding plus whitespace. For "(A=1)(B=2)" the error is
// NLNVE_LEFTOVER at offset 5. Every parse failure returns NLNVE_SYNTAX; the specific code and its
// position go only to *err.
int parse_one(const char* text, std::size_t len, TreePtr& out, nlnverr* err) {
  Parser p(text, len);
  int r = read_binding(p, 0, out);
  if (r == 0) {
    p.skip_ws();
    if (!p.at_end()) r = p.fail(NLNVE_LEFTOVER);
  }
  if (r != 0) {
    out.reset();
    if (err != nullptr) *err = p.error();
    return NLNVE_SYNTAX;
  }
  return 0;
}

// Single-quoted names are stored with their quotes; compare a path
// component in the same form.
bool component_matches(const nlnvnode* n, const char* c, std::size_t cl, bool squote) {
  // An unquoted component is compared with the stored name as it is. For the quoted component
  // 'ab', cl is 2, so it needs namel 4, quotes at offsets 0 and 3, and "ab" in between.
  if (!squote) return same_name(n->name, n->namel, c, cl);
  return n->namel == cl + 2 && n->name[0] == '\'' && n->name[cl + 1] == '\'' &&
         same_name(n->name + 1, cl, c, cl);
}

// The first component must match the tree node itself, not its siblings. Each further component is
// searched among the live children of the previous match, and the first child that matches wins. A
// path that goes on past an atom gives NLNVE_NOPATH. *node is written only on success.
int find_path(nlnvnode* tree, const char* path, std::size_t pathl, nlnvnode** node, nlnverr* err) {
  if (!usable(tree)) return NLNVE_BADNODE;
  if (path == nullptr || pathl == 0 || node == nullptr) return NLNVE_NOARG;
  Parser p(path, pathl);
  nlnvnode* cur = nullptr;
  for (;;) {
    Token t;
    if (p.token(End::Path, t) != 0) {
      if (err != nullptr) *err = p.error();
      return NLNVE_PATHSYN;
    }
    const char* c = p.text(t);
    nlnvnode* match = nullptr;
    if (cur == nullptr) {
      if (component_matches(tree, c, t.len, t.squote)) match = tree;
    } else if (!is_atom(cur)) {
      for (nlnvnode* k = first_live(cur->child); k != nullptr; k = first_live(k->next)) {
        if (k->live != NLNV_LIVE) return NLNVE_BADNODE;
        if (component_matches(k, c, t.len, t.squote)) {
          match = k;
          break;
        }
      }
    }
    if (match == nullptr) return NLNVE_NOPATH;
    cur = match;
    // The token stopped either at the end of the path or on "/", which is skipped before the next
    // component.
    if (p.at_end()) break;
    p.advance();  // "/"
  }
  *node = cur;
  return 0;
}

// Writes a single binding out and parses it back.
int copy_binding(const nlnvnode* b, TreePtr& out) {
  Sink count{nullptr, SIZE_MAX};
  if (int r = write_one(b, count)) return r;
  std::string text(count.len, '\0');
  Sink s{text.data(), text.size()};
  if (int r = write_one(b, s)) return r;
  if (parse_one(text.data(), text.size(), out, nullptr) != 0) return NLNVE_COPY;
  return 0;
}

// The binding to link in: the given one, or a copy when it is linked
// elsewhere or linking it under target would make a cycle.
int insertable(nlnvnode* b, const nlnvnode* target, TreePtr& copy, nlnvnode** use) {
  // Any prev or next link means the node is part of some tree. A first child has prev set to its
  // parent, and a top node may have siblings.
  bool linked = b->prev != nullptr || b->next != nullptr;
  // For an unlinked b, target lies inside b's own subtree only if b is its ancestor or itself.
  // Linking b there would make a cycle, so a copy is used instead.
  if (!linked && !is_ancestor_or_self(b, target)) {
    *use = b;
    return 0;
  }
  if (int r = copy_binding(b, copy)) return r;
  *use = copy.get();
  return 0;
}

// An atom target becomes a list before the append. Its text is freed unless it is kEmpty. The new
// child is added after the last child, placeholders included. Nothing here allocates, so linking
// cannot fail.
void append_child(nlnvnode* target, nlnvnode* b) {
  if (is_atom(target)) {
    free_text(target->mr, target->val, target->vall);
    target->val = nullptr;
    target->vall = 0;
    target->flags &= static_cast<std::uint8_t>(~NLNVF_ATOM);
    target->child = nullptr;
  }
  // b's link fields are rewritten whatever they held before.
  b->next = nullptr;
  if (target->child == nullptr) {
    target->child = b;
    b->prev = target;
    b->flags |= NLNVF_FIRST;
    return;
  }
  nlnvnode* last = target->child;
  while (last->next != nullptr) last = last->next;
  last->next = b;
  b->prev = last;
  b->flags &= static_cast<std::uint8_t>(~NLNVF_FIRST);
}

// Keyword entries may start with "/" and hold ":"-separated alternatives.
bool keyword_matches(const char* entry, const char* name, std::size_t namel) {
  if (*entry == '/') ++entry;
  for (;;) {
    const char* colon = std::strchr(entry, ':');
    std::size_t l = colon != nullptr ? static_cast<std::size_t>(colon - entry) : std::strlen(entry);
    if (same_name(entry, l, name, namel)) return true;
    if (colon == nullptr) return false;
    entry = colon + 1;
  }
}

// A null list matches nothing. The list ends at its first null entry.
bool in_list(const char* const* kw, const char* name, std::size_t namel) {
  if (kw == nullptr) return false;
  for (; *kw != nullptr; ++kw)
    if (keyword_matches(*kw, name, namel)) return true;
  return false;
}

}  // namespace

// On success the caller owns the new tree and frees it with nlnvdeb. On any error *tree is left
// unchanged, and a partly built tree has already been freed by the TreePtr.
int nlnvcrb(const char* text, std::size_t len, nlnvnode** tree, nlnverr* err) {
  if (text == nullptr || len == 0 || tree == nullptr) return NLNVE_NOARG;
  try {
    TreePtr t;
    if (int r = parse_one(text, len, t, err)) return r;
    *tree = t.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return NLNVE_NOMEM;
  }
}

// The node is unlinked, then freed with everything below it. A top node's next sibling gets a null
// prev.
int nlnvdeb(nlnvnode* n) {
  if (!usable(n)) return NLNVE_BADNODE;
  if ((n->flags & NLNVF_FIRST) != 0) {
    nlnvnode* parent = n->prev;
    if (n->next != nullptr) {
      n->next->prev = parent;
      n->next->flags |= NLNVF_FIRST;
      // The next sibling takes over as first child, so its prev must become the parent and it must
      // carry the flag.
      parent->child = n->next;
    } else {
      // A parent whose only child goes away becomes an empty atom. It uses kEmpty, so this path
      // never allocates.
      parent->child = nullptr;
      parent->val = const_cast<char*>(kEmpty);
      parent->vall = 0;
      parent->flags |= NLNVF_ATOM;
    }
  } else {
    if (n->prev != nullptr) n->prev->next = n->next;
    if (n->next != nullptr) n->next->prev = n->prev;
  }
  n->next = n->prev = nullptr;
  n->flags &= static_cast<std::uint8_t>(~NLNVF_FIRST);
  free_tree(n);
  return 0;
}

// The tree and its live siblings are written without spaces. *outlen excludes any NUL, and a NUL
// is added only when there is room after the text. With buflen 5 and "(A=1)" the text fits but
// gets no NUL. On NLNVE_BUFSMALL, *outlen is not set.
int nlnvcrs(const nlnvnode* tree, char* buf, std::size_t buflen, std::size_t* outlen) {
  if (!usable(tree)) return NLNVE_BADNODE;
  if (buf == nullptr || outlen == nullptr) return NLNVE_NOARG;
  Sink s{buf, buflen};
  if (int r = write_all(tree, s)) return r;
  if (s.len < buflen) buf[s.len] = '\0';
  *outlen = s.len;
  return 0;
}

// Gives the length nlnvcrs would write, not counting a NUL. A buffer of len + 1 bytes gets the
// terminator too.
int nlnvszs(const nlnvnode* tree, std::size_t* len) {
  if (!usable(tree)) return NLNVE_BADNODE;
  if (len == nullptr) return NLNVE_NOARG;
  Sink s{nullptr, SIZE_MAX};
  if (int r = write_all(tree, s)) return r;
  *len = s.len;
  return 0;
}

int nlnvfbp(nlnvnode* tree, const char* path, std::size_t pathl, nlnvnode** node, nlnverr* err) {
  return find_path(tree, path, pathl, node, err);
}

// Tries each path of the null-terminated list in order, and the first one that resolves wins. A
// malformed path does not stop the search, but its error position is kept for the first such path
// only. Empty paths count as misses. Any other error ends the search at once.
int nlnvfbt(nlnvnode* tree, const char* const* paths, nlnvnode** node, nlnverr* err) {
  if (!usable(tree)) return NLNVE_BADNODE;
  if (paths == nullptr || node == nullptr) return NLNVE_NOARG;
  bool malformed = false;
  for (; *paths != nullptr; ++paths) {
    nlnverr e{0, 0};
    int r = find_path(tree, *paths, std::strlen(*paths), node, &e);
    if (r == 0) return 0;
    if (r == NLNVE_PATHSYN) {
      if (!malformed && err != nullptr) *err = e;
      malformed = true;
    } else if (r != NLNVE_NOPATH && r != NLNVE_NOARG) {
      return r;
    }
  }
  return malformed ? NLNVE_PATHSYN : NLNVE_NOPATH;
}

// A path ending at a list node gives NLNVE_NOTATOM from nlnvgta.
int nlnvgap(nlnvnode* tree, const char* path, std::size_t pathl, const char** val,
            std::size_t* vall, nlnverr* err) {
  if (val == nullptr || vall == nullptr) return NLNVE_NOARG;
  nlnvnode* n = nullptr;
  if (int r = find_path(tree, path, pathl, &n, err)) return r;
  return nlnvgta(n, val, vall);
}

// A path whose first component matches the tree node itself deletes the whole tree.
int nlnvdbp(nlnvnode* tree, const char* path, std::size_t pathl, nlnverr* err) {
  nlnvnode* n = nullptr;
  if (int r = find_path(tree, path, pathl, &n, err)) return r;
  return nlnvdeb(n);
}

// The parsed binding is new and unlinked, so nlnvibb links it in without copying and the tree then
// owns it. Only a failed insert leaves it to be freed here.
int nlnvibp(nlnvnode* tree, const char* path, std::size_t pathl, const char* text,
            std::size_t textl, nlnverr* err) {
  nlnvnode* target = nullptr;
  if (int r = find_path(tree, path, pathl, &target, err)) return r;
  nlnvnode* b = nullptr;
  if (int r = nlnvcrb(text, textl, &b, err)) return r;
  int r = nlnvibb(b, target);
  if (r != 0) free_tree(b);
  return r;
}

int nlnvcpb(const nlnvnode* binding, nlnvnode** copy) {
  if (!usable(binding)) return NLNVE_BADNODE;
  if (copy == nullptr) return NLNVE_NOARG;
  try {
    TreePtr c;
    if (int r = copy_binding(binding, c)) return r;
    *copy = c.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return NLNVE_NOMEM;
  }
}

// Only an atom whose value is empty may receive children; an atom with a value is refused. If
// binding was copied, the caller still owns the original. If not, binding now belongs to target's
// tree.
int nlnvibb(nlnvnode* binding, nlnvnode* target) {
  if (!usable(binding) || !usable(target)) return NLNVE_BADNODE;
  if (is_atom(target) && target->vall != 0) return NLNVE_ATOMVAL;
  try {
    TreePtr copy;
    nlnvnode* use = nullptr;
    if (int r = insertable(binding, target, copy, &use)) return r;
    append_child(target, use);
    // Once linked, the copy belongs to the tree. Releasing it keeps the TreePtr from freeing it;
    // when no copy was made, the pointer is already null.
    copy.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return NLNVE_NOMEM;
  }
}

int nlnvlkn(const nlnvnode* tree, const char* name, std::size_t namel) {
  if (!usable(tree)) return NLNVE_BADNODE;
  if (name == nullptr || namel == 0) return NLNVE_NOARG;
  // -1 ends the walk as a found marker. Any other nonzero result is a walk error and is passed
  // through.
  constexpr int kFound = -1;
  int r = walk(
      tree,
      [&](const nlnvnode* n) { return same_name(n->name, n->namel, name, namel) ? kFound : 0; },
      [](const nlnvnode*) { return 0; });
  if (r == kFound) return 0;
  return r != 0 ? r : NLNVE_NOTFOUND;
}

int nlnvnnv(const nlnvnode* node, std::size_t* count) {
  if (!usable(node)) return NLNVE_BADNODE;
  if (count == nullptr) return NLNVE_NOARG;
  // An atom counts as one item, its own value, which matches index 1 in nlnvgin. A list with no
  // live children reports 0 together with NLNVE_NOTFOUND.
  if (is_atom(node)) {
    *count = 1;
    return 0;
  }
  std::size_t k = 0;
  for (const nlnvnode* c = first_live(node->child); c != nullptr; c = first_live(c->next)) ++k;
  *count = k;
  return k == 0 ? NLNVE_NOTFOUND : 0;
}

int nlnvgin(nlnvnode* node, std::size_t index, nlnvnode** child) {
  if (!usable(node)) return NLNVE_BADNODE;
  if (child == nullptr) return NLNVE_NOARG;
  // Indexes start at 1.
  if (index == 0) return NLNVE_INDEX;
  if (is_atom(node)) {
    if (index != 1) return NLNVE_INDEX;
    *child = node;
    return 0;
  }
  std::size_t k = 0;
  for (nlnvnode* c = first_live(node->child); c != nullptr; c = first_live(c->next)) {
    if (++k == index) {
      if (c->live != NLNV_LIVE) return NLNVE_BADNODE;
      *child = c;
      return 0;
    }
  }
  return NLNVE_INDEX;
}

// val points into the node's own text, not a copy. That text is always NUL-terminated, and
// single-quoted values keep their quotes.
int nlnvgta(const nlnvnode* node, const char** val, std::size_t* vall) {
  if (!usable(node)) return NLNVE_BADNODE;
  if (val == nullptr || vall == nullptr) return NLNVE_NOARG;
  if (!is_atom(node)) return NLNVE_NOTATOM;
  *val = node->val;
  *vall = node->vall;
  return 0;
}

int nlnvgtn(const nlnvnode* node, const char** name, std::size_t* namel) {
  if (!usable(node)) return NLNVE_BADNODE;
  if (name == nullptr || namel == nullptr) return NLNVE_NOARG;
  *name = node->name;
  *namel = node->namel;
  return 0;
}

int nlnvisa(const nlnvnode* node) {
  if (!usable(node)) return NLNVE_BADNODE;
  return is_atom(node) ? 0 : NLNVE_NOTATOM;
}

// The new text is allocated before the old content is freed, so a failed allocation leaves the
// node unchanged. The text is stored as given, without parsing. A null text is accepted only with
// length 0.
int nlnvuva(nlnvnode* node, const char* text, std::size_t textl) {
  if (!usable(node)) return NLNVE_BADNODE;
  if (text == nullptr && textl != 0) return NLNVE_NOARG;
  char* copy = nullptr;
  try {
    copy = dup_text(node->mr, text, textl, false);
  } catch (const std::bad_alloc&) {
    return NLNVE_NOMEM;
  }
  if (is_atom(node))
    free_text(node->mr, node->val, node->vall);
  else
    drop_children(node);
  node->val = copy;
  node->vall = textl;
  node->flags |= NLNVF_ATOM;
  return 0;
}

// insertable runs before anything is freed. If subtree is one of node's own children, it is
// linked, so it is copied first. drop_children then frees the original while the copy survives.
int nlnvuvb(nlnvnode* node, nlnvnode* subtree) {
  if (!usable(node) || !usable(subtree)) return NLNVE_BADNODE;
  try {
    TreePtr copy;
    nlnvnode* use = nullptr;
    if (int r = insertable(subtree, node, copy, &use)) return r;
    if (is_atom(node)) {
      free_text(node->mr, node->val, node->vall);
      node->val = nullptr;
      node->vall = 0;
      node->flags &= static_cast<std::uint8_t>(~NLNVF_ATOM);
    } else {
      drop_children(node);
    }
    append_child(node, use);
    copy.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return NLNVE_NOMEM;
  }
}

// vals and lens must have one entry per keyword; keywords without a match get null and 0. Only
// atom children count. When several children match the same keyword, the last one wins.
int nlnvlet(const nlnvnode* node, const char* const* keywords, const char** vals,
            std::size_t* lens) {
  if (!usable(node)) return NLNVE_BADNODE;
  if (keywords == nullptr || vals == nullptr || lens == nullptr) return NLNVE_NOARG;
  if (is_atom(node)) return NLNVE_NOTATOM;
  std::size_t nkw = 0;
  while (keywords[nkw] != nullptr) ++nkw;
  for (std::size_t i = 0; i < nkw; ++i) {
    vals[i] = nullptr;
    lens[i] = 0;
  }
  for (const nlnvnode* c = first_live(node->child); c != nullptr; c = first_live(c->next)) {
    if (!is_atom(c)) continue;
    for (std::size_t i = 0; i < nkw; ++i) {
      if (!keyword_matches(keywords[i], c->name, c->namel)) continue;
      const char* v = c->val;
      std::size_t l = c->vall;
      // One leading single quote is stripped, and one trailing quote if present: "'abc'" with
      // length 5 becomes "abc" with length 3.
      if (l != 0 && v[0] == '\'') {
        ++v;
        --l;
        if (l != 0 && v[l - 1] == '\'') --l;
      }
      vals[i] = v;
      lens[i] = l;
      break;
    }
  }
  return 0;
}

// Returns NLNVE_BADNAME for the first live child whose name is in neither list. That name is
// copied only if it fits, with a NUL only if there is room; otherwise *namel is 0. For bufl 4,
// "port" is copied with no NUL. When every name is known, *namel is not touched.
int nlnvcet(const nlnvnode* node, const char* const* kw1, const char* const* kw2, char* namebuf,
            std::size_t bufl, std::size_t* namel) {
  if (!usable(node)) return NLNVE_BADNODE;
  if (namel == nullptr || (namebuf == nullptr && bufl != 0)) return NLNVE_NOARG;
  if (is_atom(node)) return NLNVE_NOTATOM;
  for (const nlnvnode* c = first_live(node->child); c != nullptr; c = first_live(c->next)) {
    if (in_list(kw1, c->name, c->namel) || in_list(kw2, c->name, c->namel)) continue;
    std::size_t copied = 0;
    if (c->namel <= bufl) {
      if (c->namel != 0) std::memcpy(namebuf, c->name, c->namel);
      if (c->namel < bufl) namebuf[c->namel] = '\0';
      copied = c->namel;
    }
    *namel = copied;
    return NLNVE_BADNAME;
  }
  return 0;
}

int nlnviet(nlnvnode* node, const char* const* keywords, const char* const* vals,
            const std::size_t* lens) {
  if (!usable(node)) return NLNVE_BADNODE;
  if (keywords == nullptr || vals == nullptr || lens == nullptr) return NLNVE_NOARG;
  if (is_atom(node) && node->vall != 0) return NLNVE_ATOMVAL;
  try {
    // Parse every binding before linking any, so a bad value leaves the
    // node as it was.
    std::vector<TreePtr> made;
    // Each keyword with a nonzero length becomes "(kw=value)", using its first alternative without
    // the "/": keyword "/host:hst" with value x gives "(host=x)". The value must therefore parse
    // as an atom or as nested bindings.
    for (std::size_t i = 0; keywords[i] != nullptr; ++i) {
      if (lens[i] == 0) continue;
      if (vals[i] == nullptr) return NLNVE_NOARG;
      const char* kw = keywords[i];
      if (*kw == '/') ++kw;
      const char* colon = std::strchr(kw, ':');
      std::size_t kl = colon != nullptr ? static_cast<std::size_t>(colon - kw) : std::strlen(kw);
      std::string text;
      text.reserve(kl + lens[i] + 3);
      text.append("(").append(kw, kl).append("=").append(vals[i], lens[i]).append(")");
      TreePtr b;
      if (int r = parse_one(text.data(), text.size(), b, nullptr)) return r;
      made.push_back(std::move(b));
    }
    // append_child never allocates, so once every binding has parsed, linking them all cannot fail
    // halfway.
    for (TreePtr& b : made) append_child(node, b.release());
    return 0;
  } catch (const std::bad_alloc&) {
    return NLNVE_NOMEM;
  }
}
