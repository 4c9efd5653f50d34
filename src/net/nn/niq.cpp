// The network-interface entry of the connect: connect string to a completed
// descriptor.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "net/nn/nn.h"

namespace {

// Frees a tree through nlnvdeb, so each TreePtr is the one owner of a parsed tree until release()
// hands it over to another tree.
struct TreeDeleter {
  void operator()(nlnvnode* n) const { nlnvdeb(n); }
};
using TreePtr = std::unique_ptr<nlnvnode, TreeDeleter>;

// out is replaced only on success; on a parse error it keeps what it held and the library's code
// is returned.
int parse(std::string_view text, TreePtr& out) {
  nlnvnode* n = nullptr;
  if (int r = nlnvcrb(text.data(), text.size(), &n, nullptr)) return r;
  out.reset(n);
  return 0;
}

// '\0' is excluded explicitly because strchr would otherwise match the string's own terminator and
// let a zero byte through.
bool allowed_in_identity(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("<>/,.:;-_$+*&!%?@", c) != nullptr;
}

// Anything that could mean something in NV text becomes "?".
std::string identity_text(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (!allowed_in_identity(c)) c = '?';
  return out;
}

// A context without a platform uses nnsysplat, the same fallback the naming engine uses.
const nnplat* plat_of(const nnctx* ctx) {
  return ctx->plat != nullptr ? ctx->plat : &nnsysplat;
}

// A descriptor the caller carries decides the user on its own: if it fails to parse or has no
// CID/USER, the user is empty and the platform's user name is not tried. Example: a USER of "a(b"
// becomes "a?b".
std::string cid_user(const nnctx* ctx) {
  if (ctx->descriptor != nullptr) {
    TreePtr own;
    if (parse(ctx->descriptor, own) != 0) return "";
    const char* v = nullptr;
    std::size_t vl = 0;
    static const char kPath[] = "DESCRIPTION/CONNECT_DATA/CID/USER";
    if (nlnvgap(own.get(), kPath, sizeof kPath - 1, &v, &vl, nullptr) != 0) return "";
    return identity_text(std::string_view(v, vl));
  }
  char buf[NNF_MAXANSWER];
  std::size_t l = plat_of(ctx)->username(buf, sizeof buf);
  return identity_text(std::string_view(buf, l));
}

std::string cid_host(const nnctx* ctx) {
  char buf[NNF_MAXANSWER];
  std::size_t l = plat_of(ctx)->nodename(buf, sizeof buf);
  return identity_text(std::string_view(buf, l));
}

// A setting goes into the connect data only as a plain value: nothing in it
// may open, close or quote NV text.
bool plain_value(std::string_view v) {
  for (char c : v)
    if (c < ' ' || c > '~' || std::strchr("()=\"'\\", c) != nullptr) return false;
  return true;
}

int find(nlnvnode* tree, std::string_view path, nlnvnode** out) {
  return nlnvfbp(tree, path.data(), path.size(), out, nullptr);
}

// Once nlnvibb succeeds, target's tree holds the parsed piece and the pointer is released; on
// failure b still frees it.
int insert_text(nlnvnode* target, std::string_view text) {
  TreePtr b;
  if (int r = parse(text, b)) return r;
  if (int r = nlnvibb(b.get(), target)) return r;
  b.release();
  return 0;
}

int complete_one(nnctx* ctx, nlnvnode* desc, const std::string& host, const std::string& user) {
  nlnvnode* cd = nullptr;
  // When it is missing, an empty CONNECT_DATA is inserted and looked up again to get its node.
  if (find(desc, "DESCRIPTION/CONNECT_DATA", &cd) != 0) {
    if (int r = insert_text(desc, "(CONNECT_DATA=)")) return r;
    if (int r = find(desc, "DESCRIPTION/CONNECT_DATA", &cd)) return r;
  } else if (nlnvisa(cd) == 0) {
    if (int r = nlnvuva(cd, "", 0)) return r;
  }
  // Repeats until the lookup fails, so every existing CID is removed, duplicates included, before
  // the fresh one goes in.
  for (nlnvnode* old = nullptr; find(desc, "DESCRIPTION/CONNECT_DATA/CID", &old) == 0;)
    if (int r = nlnvdeb(old)) return r;

  TreePtr cid;
  // Host and user are set as node values after parsing, so they never pass through the NV parser;
  // PROGRAM stays empty.
  if (int r = parse("(CID=(PROGRAM=)(HOST=)(USER=))", cid)) return r;
  nlnvnode* n = nullptr;
  if (int r = find(cid.get(), "CID/HOST", &n)) return r;
  if (int r = nlnvuva(n, host.data(), host.size())) return r;
  if (int r = find(cid.get(), "CID/USER", &n)) return r;
  if (int r = nlnvuva(n, user.data(), user.size())) return r;
  if (int r = nlnvibb(cid.get(), cd)) return r;
  cid.release();

  bool dedicated = false;
  // 20 is the length of "USE_DEDICATED_SERVER". SERVER is added only when the setting reads as
  // true.
  if (nlpagbp(nullptr, ctx->params, "USE_DEDICATED_SERVER", 20, &dedicated) == 0 && dedicated)
    if (int r = insert_text(cd, "(SERVER=dedicated)")) return r;

  const char* reg = nullptr;
  std::size_t regl = 0;
  static const char kReg[] = "ARDNET.CLIENT_REGISTRATION";
  // A registration value that is not plain is skipped without an error.
  if (nlpagsp(nullptr, ctx->params, kReg, sizeof kReg - 1, 0, &reg, &regl) == 0 &&
      plain_value(std::string_view(reg, regl))) {
    std::string text = "(CLIENT_REGISTRATION=" + std::string(reg, regl) + ")";
    if (int r = insert_text(cd, text)) return r;
  }
  return 0;
}

// Lowercase ASCII in the node's name is uppercased before comparing, so name must be given in
// uppercase. Example: "description" matches "DESCRIPTION".
bool named(const nlnvnode* n, std::string_view name) {
  const char* s = nullptr;
  std::size_t l = 0;
  if (nlnvgtn(n, &s, &l) != 0 || l != name.size()) return false;
  for (std::size_t i = 0; i < l; ++i) {
    char a = s[i] >= 'a' && s[i] <= 'z' ? static_cast<char>(s[i] - 32) : s[i];
    if (a != name[i]) return false;
  }
  return true;
}

}  // namespace

int niqnamcd(nnctx* ctx, nlnvnode** tree) {
  if (ctx == nullptr || tree == nullptr) return NLNVE_NOARG;
  if (nlnvisa(*tree) == NLNVE_BADNODE) return NLNVE_BADNODE;
  try {
    if (nlnvlkn(*tree, "DESCRIPTION", 11) == NLNVE_NOTFOUND) {
      TreePtr d;
      if (int r = parse("(DESCRIPTION=(CONNECT_DATA=))", d)) return r;
      // A given tree that is linked into another one goes in as a copy and
      // stays with its owner.
      if (int r = nlnvibb(*tree, d.get())) return r;
      *tree = d.release();
    }
    std::vector<nlnvnode*> descs;
    // Only the top node or its direct children (indexed from 1) are taken; DESCRIPTIONs nested
    // deeper are not completed.
    if (named(*tree, "DESCRIPTION")) {
      descs.push_back(*tree);
    } else {
      std::size_t k = 0;
      nlnvnnv(*tree, &k);
      for (std::size_t i = 1; i <= k; ++i) {
        nlnvnode* c = nullptr;
        if (nlnvgin(*tree, i, &c) == 0 && named(c, "DESCRIPTION")) descs.push_back(c);
      }
    }
    // Computed once and shared by every description. The first failing description ends the loop,
    // and descriptions already completed stay changed.
    const std::string host = cid_host(ctx);
    const std::string user = cid_user(ctx);
    for (nlnvnode* d : descs)
      if (int r = complete_one(ctx, d, host, user)) return r;
    return 0;
  } catch (const std::bad_alloc&) {
    return NLNVE_NOMEM;
  }
}

int niqname(nnctx* ctx, const char* cs, std::size_t csl, char* buf, std::size_t bufsz,
            std::size_t* outl) {
  if (ctx == nullptr || cs == nullptr || buf == nullptr || outl == nullptr) return NIQE_UNRESOLVED;
  std::string_view s(cs, csl);
  // An "ans:" prefix is dropped before deciding between descriptor and name.
  if (s.substr(0, 4) == "ans:") s.remove_prefix(4);
  TreePtr tree;
  try {
    if (!s.empty() && s[0] == '(') {
      // A descriptor must leave room for the zero byte in buf; this is checked before parsing.
      if (s.size() >= bufsz) return NIQE_TOOLONG;
      if (parse(s, tree) != 0) return NIQE_UNRESOLVED;
      nlnvnode* ho = nullptr;
      if (find(tree.get(), "DESCRIPTION/HO", &ho) == 0) return NIQE_NOHO;
    } else {
      // NIQ_MAXNAME is 255, so at most 254 characters are accepted.
      if (s.size() >= NIQ_MAXNAME) return NIQE_TOOLONG;
      std::vector<char> desc(NNF_MAXANSWER);
      std::size_t dl = 0;
      int r = nnfsn2a(ctx, s.data(), s.size(), desc.data(), desc.size(), &dl, nullptr, 0, nullptr);
      // Only a too-small answer buffer maps to NIQE_TOOLONG; every other adapter failure reads as
      // unresolved.
      if (r == NNFE_BUFSMALL) return NIQE_TOOLONG;
      if (r != 0) return NIQE_UNRESOLVED;
      std::string_view d(desc.data(), dl);
      if (d.empty() || d[0] != '(' || parse(d, tree) != 0) return NIQE_UNRESOLVED;
    }
    // niqnamcd may give the tree a new top, so it gets the raw pointer, and tree takes back
    // whatever comes out, whether or not it succeeded.
    nlnvnode* t = tree.release();
    int r = niqnamcd(ctx, &t);
    tree.reset(t);
    if (r != 0) return NIQE_UNRESOLVED;
    std::size_t len = 0;
    if (nlnvszs(tree.get(), &len) != 0) return NIQE_UNRESOLVED;
    // len excludes the zero byte, so the text plus its terminator must fit in bufsz.
    if (len >= bufsz) return NIQE_TOOLONG;
    if (nlnvcrs(tree.get(), buf, bufsz, &len) != 0) return NIQE_UNRESOLVED;
    *outl = len;
    return 0;
  } catch (const std::bad_alloc&) {
    return NIQE_UNRESOLVED;
  }
}
