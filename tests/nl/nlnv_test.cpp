/*
 * Tests a parser and editor for parenthesised name=value text. It builds trees from text, writes
 * canonical text back, finds nodes by slash-separated paths, and inserts, replaces and frees
 * bindings. Tree owns one parsed tree and frees it unless its pointer has been set to null after
 * ownership moved into another tree. text_of sizes the output with nlnvszs and then writes exactly
 * that many bytes with nlnvcrs. ScopedDefault swaps the default pmr resource so that a counting
 * resource sees every allocation. The live flag and NLNVF_PLACEHOLDER are set directly on nodes to
 * check how invalid nodes are refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

#include "net/nl/nl.h"
#include "support/testenv.h"

namespace {

struct Tree {
  nlnvnode* n = nullptr;
  explicit Tree(const std::string& text) {
    nlnverr e{};
    // On failure the error struct gives an inner code and a byte offset, which both go into the
    // failure message.
    int r = nlnvcrb(text.data(), text.size(), &n, &e);
    EXPECT_EQ(r, 0) << text << " inner " << e.code << " at " << e.offset;
  }
  ~Tree() {
    // A null pointer means ownership has passed to another tree, so nothing is freed.
    if (n != nullptr) nlnvdeb(n);
  }
  // Copying is deleted because a copy would free the same tree twice.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
};

std::string text_of(const nlnvnode* n) {
  std::size_t len = 0;
  EXPECT_EQ(nlnvszs(n, &len), 0);
  // Two passes: first the size, then a write into exactly that many bytes, which nlnvcrs allows
  // without a terminating zero.
  std::string s(len, '\0');
  std::size_t out = 0;
  EXPECT_EQ(nlnvcrs(n, s.data(), s.size(), &out), 0);
  EXPECT_EQ(out, len);
  return s;
}

nlnvnode* at(nlnvnode* t, const char* path) {
  nlnvnode* n = nullptr;
  // A nonzero return fails the test here, so a wrong path is reported at once instead of as a null
  // pointer later.
  EXPECT_EQ(nlnvfbp(t, path, std::strlen(path), &n, nullptr), 0) << path;
  return n;
}

struct ScopedDefault {
  std::pmr::memory_resource* old;
  // set_default_resource returns the previous resource, which is kept so the destructor can
  // restore it even when a test fails early.
  explicit ScopedDefault(std::pmr::memory_resource* r) : old(std::pmr::set_default_resource(r)) {}
  ~ScopedDefault() { std::pmr::set_default_resource(old); }
};

TEST(Nlnv, ParseAndCanonicalText) {
  struct Case {
    int no;
    std::string in;
    std::string out;
  };
  // Each input must print as out, and out must print as itself. Double quotes are dropped and
  // single quotes are kept, with blanks trimmed inside both (cases 4 and 11); unquoted values lose
  // trailing blanks (case 8), while escaped characters stay escaped (cases 6 and 7).
  const Case cases[] = {
      {1, "(A=(B=1)(C=2))", "(A=(B=1)(C=2))"},
      {2, " ( A = 1 ) ", "(A=1)"},
      {3, "(A='x y')", "(A='x y')"},
      {4, "(A=\"  x y\")", "(A=x y)"},
      {5, "(A=)", "(A=)"},
      {6, "(A=x\\) y)", "(A=x\\) y)"},
      {7, "(A=x\\ )", "(A=x\\ )"},
      {8, "(A=x \t )", "(A=x)"},
      {9, "(a b=1)", "(a b=1)"},
      {10, "\n(D=\r\n(AD=(P=tcp))\t(AD=(P=x)) )\n", "(D=(AD=(P=tcp))(AD=(P=x)))"},
      {11, "(A=' x')", "(A='x')"},
      {12, "(\"N\"=b=c)", "(N=b=c)"},
      {13, "(A=x(y)", "(A=x(y)"},
  };
  for (const Case& c : cases) {
    Tree t(c.in);
    ASSERT_NE(t.n, nullptr) << c.no;
    EXPECT_EQ(text_of(t.n), c.out) << c.no;
    // Parsing the canonical text again checks that writing and parsing agree.
    Tree again(c.out);
    EXPECT_EQ(text_of(again.n), c.out) << c.no;
  }
}

TEST(Nlnv, SizeCountsEveryPart) {
  Tree t("(A=(B=1)(C=2))");
  std::size_t len = 0;
  ASSERT_EQ(nlnvszs(t.n, &len), 0);
  // Fourteen counts every character of the text, parentheses and equals signs included, with no
  // terminating zero.
  EXPECT_EQ(len, 14u);
}

TEST(Nlnv, SyntaxErrors) {
  struct Case {
    int no;
    std::string in;
    int inner;
    std::size_t offset;
  };
  // offset is where parsing stopped: case 1 stops at 5, where a second top-level binding starts,
  // and case 8 stops at 3, after the three blanks.
  const Case cases[] = {
      {1, "(A=1)(B=2)", NLNVE_LEFTOVER, 5}, {2, "(A=1", NLNVE_EOT, 4},
      {3, "A=1)", NLNVE_LPAREN, 0},         {4, "(A=(B=1)x)", NLNVE_RPAREN, 8},
      {5, "(A(B=1))", NLNVE_EQUALS, 2},     {6, "(A=\"x\"y)", NLNVE_RPAREN, 6},
      {7, "(A='x", NLNVE_EOT, 5},           {8, "   ", NLNVE_EOT, 3},
      {9, "(A=x\\", NLNVE_EOT, 5},          {10, "(\"A\" x=1)", NLNVE_EQUALS, 5},
      {11, "(A=(B=1)", NLNVE_EOT, 8},       {12, "(A", NLNVE_EOT, 2},
  };
  for (const Case& c : cases) {
    // A non-null sentinel shows that a failed parse leaves the output pointer untouched.
    nlnvnode* n = reinterpret_cast<nlnvnode*>(0x1);
    nlnverr e{};
    EXPECT_EQ(nlnvcrb(c.in.data(), c.in.size(), &n, &e), NLNVE_SYNTAX) << c.no;
    EXPECT_EQ(n, reinterpret_cast<nlnvnode*>(0x1)) << c.no;
    EXPECT_EQ(e.code, c.inner) << c.no;
    EXPECT_EQ(e.offset, c.offset) << c.no;
  }
  nlnvnode* n = nullptr;
  // A null text, a zero length and a null result pointer are each refused as a missing argument.
  EXPECT_EQ(nlnvcrb(nullptr, 3, &n, nullptr), NLNVE_NOARG);
  EXPECT_EQ(nlnvcrb("(A=1)", 0, &n, nullptr), NLNVE_NOARG);
  EXPECT_EQ(nlnvcrb("(A=1)", 5, nullptr, nullptr), NLNVE_NOARG);
}

std::string nested(int depth) {
  std::string s;
  // Depth 2 gives (A=(A=x)), with three bytes of opening text per level.
  for (int i = 0; i < depth; ++i) s += "(A=";
  s += "x";
  for (int i = 0; i < depth; ++i) s += ")";
  return s;
}

TEST(Nlnv, NestingIsBounded) {
  // Exactly NLNV_MAXDEPTH levels still parse.
  Tree deepest(nested(NLNV_MAXDEPTH));
  ASSERT_NE(deepest.n, nullptr);
  for (int depth : {NLNV_MAXDEPTH + 1, 100000}) {
    std::string s = nested(depth);
    nlnvnode* n = nullptr;
    nlnverr e{};
    EXPECT_EQ(nlnvcrb(s.data(), s.size(), &n, &e), NLNVE_SYNTAX) << depth;
    EXPECT_EQ(e.code, NLNVE_LPAREN);
    // Both one level too many and 100000 levels fail at the same opening parenthesis, at offset 3
    // * NLNV_MAXDEPTH.
    EXPECT_EQ(e.offset, 3u * NLNV_MAXDEPTH);
  }
}

TEST(Nlnv, FailedParseFreesWhatItBuilt) {
  counting_resource mr;
  ScopedDefault use(&mr);
  const std::string good = "(D=(A=(P=tcp)(H='h')(Q=1))(C=(S=s)))";
  // Runs out of memory at every allocation in turn, then parses fine.
  for (long k = 0;; ++k) {
    // fail_at chooses which allocation fails; allocs is reset so the count starts afresh for each
    // parse.
    mr.fail_at = k;
    mr.allocs = 0;
    nlnvnode* n = nullptr;
    int r = nlnvcrb(good.data(), good.size(), &n, nullptr);
    if (r == 0) {
      // Success may come only after at least six failed runs, so failures were injected part way
      // through building the tree.
      EXPECT_GT(k, 5);
      EXPECT_EQ(nlnvdeb(n), 0);
      break;
    }
    EXPECT_EQ(r, NLNVE_NOMEM) << k;
    // live counts allocations not yet freed, so zero means everything built before the failure was
    // released.
    EXPECT_EQ(mr.live, 0) << k;
  }
  mr.fail_at = -1;
  // Valid text followed by a stray x: the whole tree is built before the leftover text is found,
  // and it must still be freed.
  const std::string bad = "(D=(A=(P=tcp)(H='h')(Q=1))(C=(S=s))x";
  nlnvnode* n = nullptr;
  EXPECT_EQ(nlnvcrb(bad.data(), bad.size(), &n, nullptr), NLNVE_SYNTAX);
  EXPECT_EQ(mr.live, 0);
}

TEST(Nlnv, WriteFitsExactlyOrFails) {
  Tree t("(A=(B=1)(C=2))");
  const std::string want = "(A=(B=1)(C=2))";
  std::size_t out = 0;
  // One spare byte filled with # shows whether a terminating zero gets written.
  std::vector<char> buf(want.size() + 1, '#');
  ASSERT_EQ(nlnvcrs(t.n, buf.data(), want.size(), &out), 0);
  EXPECT_EQ(out, want.size());
  EXPECT_EQ(std::string(buf.data(), out), want);
  EXPECT_EQ(buf[want.size()], '#');  // exact fit: no zero byte

  // With room to spare, a zero byte follows the text.
  ASSERT_EQ(nlnvcrs(t.n, buf.data(), buf.size(), &out), 0);
  EXPECT_EQ(buf[want.size()], '\0');

  out = 99;
  // The buffer is one byte too small, so the call fails and out keeps its old value of 99.
  EXPECT_EQ(nlnvcrs(t.n, buf.data(), want.size() - 1, &out), NLNVE_BUFSMALL);
  EXPECT_EQ(out, 99u);
  EXPECT_EQ(nlnvcrs(t.n, nullptr, 10, &out), NLNVE_NOARG);

  // A child is written with its following siblings.
  EXPECT_EQ(text_of(at(t.n, "A/B")), "(B=1)(C=2)");
  // C is the last child, with no following siblings, so only C is written.
  EXPECT_EQ(text_of(at(t.n, "A/C")), "(C=2)");
}

TEST(Nlnv, FindByPath) {
  // B sits under A, b is a separate lower-case binding, and 'Q' has a quoted name; because names
  // match without regard to case, a/b finds B first and gives 1.
  Tree t("(A=(B=1)(C=(D=x))(b=2)('Q'=q))");
  struct Case {
    int no;
    const char* path;
    int rc;
    const char* val;  // atom text when found
    int inner;
  };
  // Blanks around path parts are ignored and quoted parts match like bare names; a path starts at
  // the root, so B alone is not found (case 6), and a trailing slash finds nothing (case 11).
  const Case cases[] = {
      {1, "a/b", 0, "1", 0},
      {2, "A/C/D", 0, "x", 0},
      {3, " A / c / d ", 0, "x", 0},
      {4, "A/B/C", NLNVE_NOPATH, nullptr, 0},
      {5, "X", NLNVE_NOPATH, nullptr, 0},
      {6, "B", NLNVE_NOPATH, nullptr, 0},
      {7, "A/\"C\"x", NLNVE_PATHSYN, nullptr, NLNVE_SLASH},
      {8, "A/'C", NLNVE_PATHSYN, nullptr, NLNVE_EOT},
      {9, "A/'q'", 0, "q", 0},
      {10, "A/\"C\"/D", 0, "x", 0},
      {11, "A/", NLNVE_NOPATH, nullptr, 0},
  };
  for (const Case& c : cases) {
    const char* v = nullptr;
    std::size_t vl = 0;
    nlnverr e{};
    // e is filled only when the path itself is malformed, and its inner code then says which token
    // was wrong.
    EXPECT_EQ(nlnvgap(t.n, c.path, std::strlen(c.path), &v, &vl, &e), c.rc) << c.no;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(v, vl), c.val) << c.no;
    }
    if (c.rc == NLNVE_PATHSYN) {
      EXPECT_EQ(e.code, c.inner) << c.no;
    }
  }
  const char* v = nullptr;
  std::size_t vl = 0;
  // A/C holds a list, not an atom, so it has no text value.
  EXPECT_EQ(nlnvgap(t.n, "A/C", 3, &v, &vl, nullptr), NLNVE_NOTATOM);
  nlnvnode* n = nullptr;
  // A zero path length counts as a missing argument, while a null tree counts as a bad node.
  EXPECT_EQ(nlnvfbp(t.n, "A", 0, &n, nullptr), NLNVE_NOARG);
  EXPECT_EQ(nlnvfbp(nullptr, "A", 1, &n, nullptr), NLNVE_BADNODE);

  const char* first[] = {"A/X", "A/C/D", "A/B", nullptr};
  // nlnvfbt tries the paths in order and returns the first that exists, here A/C/D after A/X is
  // not found.
  ASSERT_EQ(nlnvfbt(t.n, first, &n, nullptr), 0);
  EXPECT_EQ(n, at(t.n, "A/C/D"));
  const char* none[] = {"A/X", "Y", nullptr};
  EXPECT_EQ(nlnvfbt(t.n, none, &n, nullptr), NLNVE_NOPATH);
  const char* malformed[] = {"A/X", "A/'", nullptr};
  nlnverr e{};
  // A malformed path ends the search with NLNVE_PATHSYN even though the path before it was merely
  // missing.
  EXPECT_EQ(nlnvfbt(t.n, malformed, &n, &e), NLNVE_PATHSYN);
  EXPECT_EQ(e.code, NLNVE_EOT);
}

TEST(Nlnv, FreeingHandsOverFirstChild) {
  Tree t("(A=(B=1)(C=2)(D=3))");
  // Freeing a middle child joins its neighbours, so B is followed directly by D.
  EXPECT_EQ(nlnvdbp(t.n, "A/C", 3, nullptr), 0);
  EXPECT_EQ(text_of(t.n), "(A=(B=1)(D=3))");
  EXPECT_EQ(nlnvdbp(t.n, "A/B", 3, nullptr), 0);
  EXPECT_EQ(text_of(t.n), "(A=(D=3))");
  // Once B is freed, A's first child is D, and D prints alone.
  EXPECT_EQ(text_of(at(t.n, "A/D")), "(D=3)");
  EXPECT_EQ(nlnvdbp(t.n, "A/D", 3, nullptr), 0);
  EXPECT_EQ(text_of(t.n), "(A=)");
  // With its last child gone, A counts as an atom with an empty value.
  EXPECT_EQ(nlnvisa(t.n), 0);
  // The emptied atom takes a value again.
  EXPECT_EQ(nlnvuva(t.n, "v", 1), 0);
  EXPECT_EQ(text_of(t.n), "(A=v)");
  EXPECT_EQ(nlnvdbp(t.n, "A/X", 3, nullptr), NLNVE_NOPATH);
}

TEST(Nlnv, InvalidNodesAreRefused) {
  Tree t("(A=(B=1)(C=2))");
  // A copy of a node with live cleared stands in for a freed node without changing the tree.
  nlnvnode dead = *at(t.n, "A/C");
  dead.live = 0;
  nlnvnode* placeholder = at(t.n, "A/B");
  // Marking B as a placeholder hides it from counting, printing and lookup while it stays in the
  // list.
  placeholder->flags |= NLNVF_PLACEHOLDER;

  std::size_t k = 0;
  EXPECT_EQ(nlnvnnv(t.n, &k), 0);
  EXPECT_EQ(k, 1u);  // the placeholder is not counted
  EXPECT_EQ(text_of(t.n), "(A=(C=2))");
  nlnvnode* child = nullptr;
  // Index 1 skips the placeholder and gives C.
  ASSERT_EQ(nlnvgin(t.n, 1, &child), 0);
  EXPECT_EQ(std::string(child->name, child->namel), "C");
  EXPECT_EQ(nlnvlkn(t.n, "B", 1), NLNVE_NOTFOUND);

  const char* v = nullptr;
  std::size_t vl = 0;
  // Null, dead and placeholder nodes are all refused by each of these calls with NLNVE_BADNODE.
  for (nlnvnode* bad : {static_cast<nlnvnode*>(nullptr), &dead, placeholder}) {
    EXPECT_EQ(nlnvisa(bad), NLNVE_BADNODE);
    EXPECT_EQ(nlnvgta(bad, &v, &vl), NLNVE_BADNODE);
    EXPECT_EQ(nlnvgtn(bad, &v, &vl), NLNVE_BADNODE);
    EXPECT_EQ(nlnvnnv(bad, &k), NLNVE_BADNODE);
    EXPECT_EQ(nlnvdeb(bad), NLNVE_BADNODE);
    EXPECT_EQ(nlnvuva(bad, "x", 1), NLNVE_BADNODE);
    EXPECT_EQ(nlnvibb(bad, t.n), NLNVE_BADNODE);
    EXPECT_EQ(nlnvszs(bad, &k), NLNVE_BADNODE);
  }
  // A list whose only children are placeholders counts as empty.
  nlnvnode* c = at(t.n, "A/C");
  c->flags |= NLNVF_PLACEHOLDER;
  k = 7;
  // With no counted children, the call returns NLNVE_NOTFOUND and sets the count to 0 instead of
  // leaving it at 7.
  EXPECT_EQ(nlnvnnv(t.n, &k), NLNVE_NOTFOUND);
  EXPECT_EQ(k, 0u);
  // Both flags are cleared again before Tree's destructor frees the tree.
  c->flags &= static_cast<std::uint8_t>(~NLNVF_PLACEHOLDER);
  placeholder->flags &= static_cast<std::uint8_t>(~NLNVF_PLACEHOLDER);
}

TEST(Nlnv, ChildrenAndValues) {
  Tree t("(A=(B=1)(C=(D=x)(E=y))(F=))");
  std::size_t k = 0;
  ASSERT_EQ(nlnvnnv(t.n, &k), 0);
  // A has three children, B, C and F; a binding whose value is an atom, like B, counts as one.
  EXPECT_EQ(k, 3u);
  ASSERT_EQ(nlnvnnv(at(t.n, "A/B"), &k), 0);
  EXPECT_EQ(k, 1u);

  nlnvnode* c = nullptr;
  // Indexes start at 1, so 0 and 4 are both out of range for three children.
  EXPECT_EQ(nlnvgin(t.n, 0, &c), NLNVE_INDEX);
  EXPECT_EQ(nlnvgin(t.n, 4, &c), NLNVE_INDEX);
  ASSERT_EQ(nlnvgin(t.n, 2, &c), 0);
  EXPECT_EQ(c, at(t.n, "A/C"));
  nlnvnode* b = at(t.n, "A/B");
  // For an atom binding, index 1 gives the node itself and 2 is out of range.
  ASSERT_EQ(nlnvgin(b, 1, &c), 0);
  EXPECT_EQ(c, b);
  EXPECT_EQ(nlnvgin(b, 2, &c), NLNVE_INDEX);

  const char* s = nullptr;
  std::size_t l = 0;
  EXPECT_EQ(nlnvgta(at(t.n, "A/C"), &s, &l), NLNVE_NOTATOM);
  EXPECT_EQ(nlnvisa(at(t.n, "A/C")), NLNVE_NOTATOM);
  ASSERT_EQ(nlnvgta(at(t.n, "A/F"), &s, &l), 0);
  EXPECT_EQ(l, 0u);
  // An empty value still points at text that ends in a zero byte.
  EXPECT_EQ(s[0], '\0');
  ASSERT_EQ(nlnvgtn(at(t.n, "A/C/E"), &s, &l), 0);
  EXPECT_EQ(std::string(s, l), "E");
  EXPECT_EQ(nlnvgta(b, nullptr, &l), NLNVE_NOARG);

  // nlnvlkn searches the whole tree, the root's own name included, without regard to case: e finds
  // E two levels down and a finds A.
  EXPECT_EQ(nlnvlkn(t.n, "e", 1), 0);
  EXPECT_EQ(nlnvlkn(t.n, "a", 1), 0);
  EXPECT_EQ(nlnvlkn(t.n, "G", 1), NLNVE_NOTFOUND);
  // A zero-length name is a missing argument.
  EXPECT_EQ(nlnvlkn(t.n, "G", 0), NLNVE_NOARG);
}

TEST(Nlnv, ReplaceValues) {
  Tree t("(A=(B=1)(C=(D=x)))");
  // Replacing a list value with text drops the old children.
  ASSERT_EQ(nlnvuva(at(t.n, "A/C"), "new", 3), 0);
  EXPECT_EQ(text_of(t.n), "(A=(B=1)(C=new))");
  ASSERT_EQ(nlnvuva(at(t.n, "A/B"), "", 0), 0);
  EXPECT_EQ(text_of(t.n), "(A=(B=)(C=new))");
  EXPECT_EQ(nlnvuva(at(t.n, "A/B"), nullptr, 2), NLNVE_NOARG);

  Tree sub("(X=(Y=1))");
  // nlnvuvb takes over sub's tree, so sub must not free it.
  ASSERT_EQ(nlnvuvb(at(t.n, "A/C"), sub.n), 0);
  sub.n = nullptr;  // now owned by t
  EXPECT_EQ(text_of(t.n), "(A=(B=)(C=(X=(Y=1))))");
  // A subtree from inside the node's own old value is copied first.
  ASSERT_EQ(nlnvuvb(at(t.n, "A/C"), at(t.n, "A/C/X/Y")), 0);
  // Only Y was copied, without its following siblings, and it replaced X as C's value.
  EXPECT_EQ(text_of(t.n), "(A=(B=)(C=(Y=1)))");
  // The node's own ancestor becomes a copy, not a cycle.
  ASSERT_EQ(nlnvuvb(at(t.n, "A/B"), t.n), 0);
  // The copy was taken before B's value changed, so B inside the copied A is still empty.
  EXPECT_EQ(text_of(t.n), "(A=(B=(A=(B=)(C=(Y=1))))(C=(Y=1)))");
}

TEST(Nlnv, InsertBindings) {
  Tree t("(A=(B=1)(E=)(V=v))");
  Tree x("(X=1)");
  // x's tree becomes the last child of A and is now owned by t, so x gives up its pointer.
  ASSERT_EQ(nlnvibb(x.n, t.n), 0);
  nlnvnode* inserted = x.n;
  x.n = nullptr;
  EXPECT_EQ(text_of(t.n), "(A=(B=1)(E=)(V=v)(X=1))");
  // The node itself was linked in, not a copy of it.
  EXPECT_EQ(at(t.n, "A/X"), inserted);

  // The text is parsed and placed under A/E, whose empty value becomes a list.
  ASSERT_EQ(nlnvibp(t.n, "A/E", 3, "(Y=(Z=2))", 9, nullptr), 0);
  EXPECT_EQ(text_of(at(t.n, "A/E")), "(E=(Y=(Z=2)))(V=v)(X=1)");
  // V already holds an atom value, so nothing can be inserted under it.
  EXPECT_EQ(nlnvibp(t.n, "A/V", 3, "(Y=1)", 5, nullptr), NLNVE_ATOMVAL);
  nlnverr e{};
  EXPECT_EQ(nlnvibp(t.n, "A", 1, "(Y=1", 4, &e), NLNVE_SYNTAX);
  EXPECT_EQ(e.code, NLNVE_EOT);
  EXPECT_EQ(nlnvibp(t.n, "A/Q", 3, "(Y=1)", 5, nullptr), NLNVE_NOPATH);

  // A binding that is already in a tree is copied; the original stays.
  Tree other("(O=(P=1)(Q=2))");
  ASSERT_EQ(nlnvibb(at(other.n, "O/P"), t.n), 0);
  EXPECT_EQ(text_of(other.n), "(O=(P=1)(Q=2))");
  // Different addresses confirm that a copy went in.
  EXPECT_NE(at(t.n, "A/P"), at(other.n, "O/P"));
  // Inserting a tree into itself inserts a copy.
  ASSERT_EQ(nlnvibb(other.n, at(other.n, "O/Q")), NLNVE_ATOMVAL);
  // Inserting other under itself adds a copy, so the new last child shows the tree as it was
  // before the call.
  ASSERT_EQ(nlnvibb(other.n, other.n), 0);
  EXPECT_EQ(text_of(other.n), "(O=(P=1)(Q=2)(O=(P=1)(Q=2)))");

  // A copy whose text no longer parses.
  Tree q("(T=(X=\"a)b\")(Y=1))");
  // Double-quoted values are written without their quotes (parse case 4), so X prints as (X=a)b),
  // which does not parse back, and the copy fails with NLNVE_COPY.
  EXPECT_EQ(nlnvibb(at(q.n, "T/X"), t.n), NLNVE_COPY);
  nlnvnode* c = nullptr;
  EXPECT_EQ(nlnvcpb(at(q.n, "T/X"), &c), NLNVE_COPY);
  // A failed copy leaves the result null.
  EXPECT_EQ(c, nullptr);
  // A copy takes one binding, not its following siblings.
  ASSERT_EQ(nlnvcpb(at(other.n, "O/P"), &c), 0);
  EXPECT_EQ(text_of(c), "(P=1)");
  // A copy is a separate tree and is freed on its own.
  EXPECT_EQ(nlnvdeb(c), 0);
}

TEST(Nlnv, KeywordValues) {
  // PRO stands for PROTOCOL, PORT and port both appear, SUB holds a list, and Q and R hold a
  // quoted quote and an empty quoted string.
  Tree t("(ADDRESS=(PRO=tcp)(HOST='x y')(PORT=1)(port=2)(SUB=(Z=1))(Q=\"'\")(R=''))");
  // NAME:ALIAS accepts either name, and /PORT yields 2 from the lower-case port, not 1; SUB holds
  // a list and MISSING is absent, so both come back null with length 0.
  const char* kw[] = {"PROTOCOL:PRO", "HOST", "/PORT", "SUB", "MISSING", "Q", "R", nullptr};
  const char* vals[7];
  std::size_t lens[7];
  // Filling the slots with junk checks that every one is overwritten, the null results included.
  for (auto& v : vals) v = "junk";
  ASSERT_EQ(nlnvlet(t.n, kw, vals, lens), 0);
  const char* want[] = {"tcp", "x y", "2", nullptr, nullptr, "", ""};
  for (int i = 0; i < 7; ++i) {
    if (want[i] == nullptr) {
      EXPECT_EQ(vals[i], nullptr) << i;
      EXPECT_EQ(lens[i], 0u) << i;
    } else {
      EXPECT_EQ(std::string(vals[i], lens[i]), want[i]) << i;
    }
  }
  // The target must hold a list; an atom binding is refused.
  EXPECT_EQ(nlnvlet(at(t.n, "ADDRESS/PORT"), kw, vals, lens), NLNVE_NOTATOM);
  EXPECT_EQ(nlnvlet(t.n, nullptr, vals, lens), NLNVE_NOARG);

  const char* allowed1[] = {"PROTOCOL:PRO", "HOST", "PORT", nullptr};
  const char* allowed2[] = {"SUB", "Q", "R", nullptr};
  char name[16];
  std::size_t nl = 99;
  // Every name appears in one of the two allowed lists, so the check passes and nl stays at 99.
  EXPECT_EQ(nlnvcet(t.n, allowed1, allowed2, name, sizeof name, &nl), 0);
  EXPECT_EQ(nl, 99u);
  // Without the second list, SUB is the first name not allowed; it is copied into name and
  // followed by a zero byte.
  EXPECT_EQ(nlnvcet(t.n, allowed1, nullptr, name, sizeof name, &nl), NLNVE_BADNAME);
  EXPECT_EQ(std::string(name, nl), "SUB");
  EXPECT_EQ(name[3], '\0');
  // A two-byte buffer cannot hold SUB and its zero byte, so nl becomes 0 while the error is still
  // NLNVE_BADNAME.
  EXPECT_EQ(nlnvcet(t.n, allowed1, nullptr, name, 2, &nl), NLNVE_BADNAME);
  EXPECT_EQ(nl, 0u);
}

TEST(Nlnv, InsertKeywordValues) {
  Tree t("(CONNECT_DATA=)");
  const char* kw[] = {"/SERVICE_NAME:SN", "SID", "SERVER", nullptr};
  const char* vals[] = {"orc", nullptr, "dedicated"};
  const std::size_t lens[] = {3, 0, 9};
  // The null value is skipped, and each binding is inserted in keyword order under the keyword's
  // first name, SERVICE_NAME rather than SN; the empty CONNECT_DATA becomes a list.
  ASSERT_EQ(nlnviet(t.n, kw, vals, lens), 0);
  EXPECT_EQ(text_of(t.n), "(CONNECT_DATA=(SERVICE_NAME=orc)(SERVER=dedicated))");

  // A value that would add structure is refused and nothing is inserted.
  const char* evil[] = {"abc", nullptr, "x)(SID=y"};
  const std::size_t evil_lens[] = {3, 0, 8};
  // x)(SID=y would close SERVER's binding and open a SID binding of its own.
  EXPECT_EQ(nlnviet(t.n, kw, evil, evil_lens), NLNVE_SYNTAX);
  EXPECT_EQ(text_of(t.n), "(CONNECT_DATA=(SERVICE_NAME=orc)(SERVER=dedicated))");
  Tree atom("(A=v)");
  // An atom binding cannot take new children.
  EXPECT_EQ(nlnviet(atom.n, kw, vals, lens), NLNVE_ATOMVAL);
}

}  // namespace
