// IPC adapter: Unix-domain stream sockets, named by the KEY of the address, in one
// folder of sockets. The folder is the trust boundary: whoever can write into it can
// put a socket of their own under any KEY, so both sides refuse a folder that others
// may write to, and the answering side makes it (0700, or 0710 with ipc.group) when
// it is missing.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/nl/nl.h"
#include "net/nt/nt.h"
#include "net/nt/ntti.h"

namespace {

// A listener removes its socket file when it closes, so that the KEY is free again.
struct ntuscx : ntttcx {
  std::string unlink_path;
  ~ntuscx() override {
    if (!unlink_path.empty()) ::unlink(unlink_path.c_str());
  }
};

bool keychar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '.' || ch == '-' || ch == '_';
}

// A KEY is one plain file name: no folder, no hidden file, nothing the shell or a
// path would read in a second way.
bool goodkey(std::string_view k) {
  if (k.empty() || k.size() > 64 || k.front() == '.') return false;
  for (char ch : k)
    if (!keychar(ch)) return false;
  return true;
}

// Checks the folder of sockets: a real folder (not a link), owned by this user or by
// root, that nobody else may write to. Empty when it is fit, else the reason.
std::string checkdir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return dir + " belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return dir + " may be written by others";
  return "";
}

// The answering side's folder: made when missing, put right when it is ours.
int makedir(const std::string& dir, bool group, nterr* err) {
  const mode_t want = group ? 0710 : 0700;
  if (::mkdir(dir.c_str(), want) != 0 && errno != EEXIST) return ntfailsys(err, NTO_CON, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return ntfailsys(err, NTO_CON, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    nlnote("ipc: " + dir + " is not a folder of this user; no socket is made there");
    return ntfail(err, NTO_CON, NTE_ACCESS, EACCES);
  }
  if ((st.st_mode & 07777) != want && ::chmod(dir.c_str(), want) != 0)
    return ntfailsys(err, NTO_CON, errno);
  return 0;
}

int sockaddrof(const std::string& path, sockaddr_un* sa, nterr* err, int op) {
  *sa = sockaddr_un{};
  sa->sun_family = AF_UNIX;
  if (path.size() >= sizeof sa->sun_path) return ntfail(err, op, NTE_BADADDR, ENAMETOOLONG);
  std::memcpy(sa->sun_path, path.data(), path.size());
  return 0;
}

int newsock(int* fd, nterr* err) {
  *fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return *fd < 0 ? ntfailsys(err, NTO_CON, errno) : 0;
}

int uscall(ntgbl*, const ntaddr* a, const ntopt* o, ntcxp* out, nterr* err) {
  const std::string dir = a->path.substr(0, a->path.rfind('/'));
  if (std::string why = checkdir(dir); !why.empty()) {
    nlnote("ipc: no call through " + a->path + ": " + why);
    return ntfail(err, NTO_CON, NTE_REFUSED, ENOENT);
  }
  sockaddr_un sa;
  if (sockaddrof(a->path, &sa, err, NTO_CON) != 0) return -1;
  auto c = std::make_unique<ntttcx>();
  c->tchar = NTIPC_CHAR;
  c->flags = o->flags & (NTF_ASYNC | NTF_CALLBACK);
  if (newsock(&c->fd, err) != 0) return -1;
  c->wfd = c->fd;
  for (;;) {
    if (::connect(c->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      // The listener's queue is full: it frees room as it accepts.
      int oserr = 0;
      if (int w = ntwaitfd(-1, POLLIN, 10, &oserr); w != NTE_TIMEOUT)
        return ntfail(err, NTO_CON, w, 0);
      continue;
    }
    // No socket file, or one nobody listens on any more: nothing answers at this KEY.
    if (e == ENOENT || e == ECONNREFUSED) return ntfail(err, NTO_CON, NTE_REFUSED, e);
    return ntfailsys(err, NTO_CON, e);
  }
  c->peer = {};
  std::memcpy(&c->peer, &sa, sizeof sa);
  c->fdtext = std::to_string(c->fd);
  *out = std::move(c);
  return 0;
}

int uslisten(ntgbl* g, const ntaddr* a, const ntopt* o, ntcxp* out, nterr* err) {
  const bool group = ntprmbool(g->prm, "ipc.group", false) != 0;
  const std::string dir = a->path.substr(0, a->path.rfind('/'));
  if (makedir(dir, group, err) != 0) return -1;
  sockaddr_un sa;
  if (sockaddrof(a->path, &sa, err, NTO_CON) != 0) return -1;
  auto c = std::make_unique<ntuscx>();
  c->listener = true;
  c->tchar = NTIPC_CHAR;
  c->flags = o->flags & NTF_NOBLOCK;
  if (newsock(&c->fd, err) != 0) return -1;
  c->wfd = c->fd;
  if (::bind(c->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EADDRINUSE) return ntfailsys(err, NTO_CON, errno);
    // A socket file is there: a live server keeps its KEY; one a crashed server left
    // behind answers nothing and is taken over.
    int probe = -1;
    if (newsock(&probe, err) != 0) return -1;
    const int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    const int e = errno;
    ::close(probe);
    if (r == 0 || e == EAGAIN) return ntfail(err, NTO_CON, NTE_ADDRINUSE, EADDRINUSE);
    struct stat st {};
    if (::lstat(a->path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return ntfail(err, NTO_CON, NTE_ADDRINUSE, EADDRINUSE);
    ::unlink(a->path.c_str());
    if (::bind(c->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
      return ntfailsys(err, NTO_CON, errno);
  }
  c->unlink_path = a->path;
  if (::chmod(a->path.c_str(), group ? 0660 : 0600) != 0 ||
      ::listen(c->fd, o->backlog >= 0 ? o->backlog : 16) != 0)
    return ntfailsys(err, NTO_CON, errno);
  c->fdtext = std::to_string(c->fd);
  *out = std::move(c);
  return 0;
}

int uscon(ntgbl* g, const ntaddr* a, int mode, const ntopt* o, ntcx* lsn, ntcxp* out, nterr* err) {
  static const ntopt dflt{};
  if (o == nullptr) o = &dflt;
  switch (mode) {
    case NTCON_CALL:
      return uscall(g, a, o, out, err);
    case NTCON_LISTEN:
      return uslisten(g, a, o, out, err);
    case NTCON_ANSWER: {
      auto* l = tcx(lsn);
      if (l == nullptr || !l->listener) return ntfail(err, NTO_CON, NTE_BADOP, 0);
      std::unique_ptr<ntttcx> c;
      if (ntaccept(l, o, &c, err) != 0) return -1;
      c->flags &= ~NTF_BROKEN;  // no keepalive on a local socket
      c->fdtext = std::to_string(c->fd);
      *out = std::move(c);
      return 0;
    }
    default:
      return ntfail(err, NTO_CON, NTE_BADOP, 0);
  }
}

int usaddr2bnd(const ntaddr* a, std::string* out, nterr*) {
  *out = "(ADDRESS=(PROTOCOL=ipc)(KEY=" + a->name + "))";
  return 0;
}

int usbnd2addr(ntgbl* g, std::string_view binding, ntaddr* out, nterr* err) {
  nlnvnode* t = nullptr;
  if (nlnvcrb(binding.data(), binding.size(), &t, nullptr) != 0)
    return ntfail(err, NTO_BND2ADDR, NTE_BADADDR, 0);
  static const char* const kw[] = {"KEY", nullptr};
  const char* v[1] = {};
  std::size_t l[1] = {};
  const int rc = nlnvlet(t, kw, v, l);
  std::string key;
  if (rc == 0 && v[0] != nullptr) key.assign(v[0], l[0]);
  nlnvdeb(t);
  if (!goodkey(key)) return ntfail(err, NTO_BND2ADDR, NTE_BADADDR, 0);
  ntaddr a;
  a.ss.ss_family = AF_UNIX;
  a.name = key;
  a.path = ntusdir(g->prm) + "/" + key;
  sockaddr_un sa;
  if (sockaddrof(a.path, &sa, err, NTO_BND2ADDR) != 0) return -1;
  *out = std::move(a);
  return 0;
}

const ntvec ipcvec = {
    usbnd2addr,   usaddr2bnd, uscon,   nttdisc, nttwr,   nttrd,   nttctl,  nullptr, nttwt,
    snttmoredata, sntseltst,  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,      nttwr,      nttrd,   nullptr, nullptr, nullptr, nullptr,
};

void ntusdel(ntadp* a) {
  a->vec = nullptr;
}

}  // namespace

std::string ntusdir(const ntprm& p) {
  std::string d = ntprmstr(p, "ipc.directory", "");
  if (d.empty()) return "/tmp/redori-ipc-" + std::to_string(::geteuid());
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

int ntusini(ntadp* a) {
  a->name = "Unix Domain Socket IPC NT Protocol Adaptor";
  a->banner = "Unix Domain Socket IPC NT Protocol Adaptor for Linux";
  a->vec = &ipcvec;
  a->del = ntusdel;
  return 0;
}
