// Bequeath adapter: the calling side starts the server program as a child, in a
// process group of its own (a terminal's interrupt is the client's to pass on as a
// break, not the child's to die of), and speaks to it over one end of a socket pair
// whose other end is the child's standard input and output. The child ends when the
// session ends (it reads the end of the stream) or when the client dies (the same
// end of stream, and the kernel's signal on the death of its parent besides).
//
// The answering side (NTCON_ANSWER without a listener) is the child's own standard
// input and output, a socket pair or two pipes alike.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "net/nl/nl.h"
#include "net/nt/nt.h"
#include "net/nt/ntti.h"

namespace {

// A child that has not ended this long after its stream was closed is ended.
constexpr int kReapMs = 5000;

struct ntpcx : ntttcx {
  pid_t child = -1;
  ~ntpcx() override { reap(false); }
  // Closes the stream, then waits for the child; an abortive end, or a child that
  // does not end by itself, is ended with its whole process group.
  void reap(bool now) {
    if (fd >= 0) ::close(fd);
    setfd(-1);
    if (child <= 0) return;
    if (now) ::kill(-child, SIGTERM);
    for (int waited = 0;; waited += 10) {
      int status = 0;
      const pid_t r = ::waitpid(child, &status, WNOHANG);
      if (r == child || (r < 0 && errno != EINTR)) break;
      if (waited >= kReapMs) {
        ::kill(-child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      ::poll(nullptr, 0, 10);
    }
    child = -1;
  }
};

// The program beside the running executable: where both programs are built and
// installed.
std::string besideself(const char* name) {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return name;
  std::string p(exe, static_cast<std::size_t>(n));
  return p.substr(0, p.rfind('/') + 1) + name;
}

int pcall(const ntaddr* a, ntcxp* out, nterr* err) {
  // Everything the child needs is made before fork: between fork and exec only calls
  // that are safe there are made.
  std::vector<std::string> words;
  words.push_back(a->path);
  words.insert(words.end(), a->args.begin(), a->args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return ntfailsys(err, NTO_CON, errno);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    const int e = errno;
    ::close(devnull);
    return ntfailsys(err, NTO_CON, e);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    ::close(devnull);
    return ntfailsys(err, NTO_CON, e);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the client died before the line above
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(s, SIG_DFL);
    // The child's messages would land in the client's parent's error stream, which
    // belongs to redori's own words.
    if (::dup2(sv[1], 0) < 0 || ::dup2(sv[1], 1) < 0 || ::dup2(devnull, 2) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(sv[1]);
  ::close(devnull);
  // The child's own group, set from this side too, so that no signal to the client's
  // group can reach the child before it set it itself.
  ::setpgid(pid, pid);
  auto c = std::make_unique<ntpcx>();
  c->child = pid;
  c->setfd(sv[0]);
  c->tchar = NTIPC_CHAR;
  c->fdtext = std::to_string(sv[0]);
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  *out = std::move(c);
  return 0;
}

// The child's side: its standard input and output.
int pstdio(ntcxp* out, nterr* err) {
  struct stat in {
  }, outst{};
  if (::fstat(0, &in) != 0 || ::fstat(1, &outst) != 0) return ntfailsys(err, NTO_CON, errno);
  auto c = std::make_unique<ntttcx>();
  c->fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  const bool onesock =
      S_ISSOCK(in.st_mode) && in.st_dev == outst.st_dev && in.st_ino == outst.st_ino;
  c->sock = onesock;
  c->wfd = onesock ? c->fd : ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (c->fd < 0 || c->wfd < 0) return ntfailsys(err, NTO_CON, errno);
  // Nothing else may write to the stream: stray output would break the packets.
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::close(devnull);
  }
  for (int d : {c->fd, c->wfd}) ::fcntl(d, F_SETFL, ::fcntl(d, F_GETFL) | O_NONBLOCK);
  c->tchar = NTIPC_CHAR;
  c->fdtext = std::to_string(c->fd);
  *out = std::move(c);
  return 0;
}

int pcon(ntgbl*, const ntaddr* a, int mode, const ntopt*, ntcx* lsn, ntcxp* out, nterr* err) {
  if (mode == NTCON_CALL && a != nullptr) return pcall(a, out, err);
  if (mode == NTCON_ANSWER && lsn == nullptr) return pstdio(out, err);
  return ntfail(err, NTO_CON, NTE_BADOP, 0);
}

int pdisc(ntcxp* cxp, int how, nterr* err) {
  if (cxp == nullptr || !*cxp) return 0;
  if (auto* c = dynamic_cast<ntpcx*>(cxp->get()); c != nullptr) {
    c->reap(how == NTDISC_ABORT);
    cxp->reset();
    return 0;
  }
  return nttdisc(cxp, how, err);
}

int paddr2bnd(const ntaddr* a, std::string* out, nterr*) {
  *out = "(ADDRESS=(PROTOCOL=beq)(PROGRAM=" + a->path + ")";
  if (a->args.size() == 3) *out += "(DATA=" + a->args[2] + ")";
  *out += ")";
  return 0;
}

int pbnd2addr(ntgbl*, std::string_view binding, ntaddr* out, nterr* err) {
  nlnvnode* t = nullptr;
  if (nlnvcrb(binding.data(), binding.size(), &t, nullptr) != 0)
    return ntfail(err, NTO_BND2ADDR, NTE_BADADDR, 0);
  static const char* const kw[] = {"PROGRAM", "DATA", nullptr};
  const char* v[2] = {};
  std::size_t l[2] = {};
  const int rc = nlnvlet(t, kw, v, l);
  std::string program, data;
  if (rc == 0 && v[0] != nullptr) program.assign(v[0], l[0]);
  if (rc == 0 && v[1] != nullptr) data.assign(v[1], l[1]);
  nlnvdeb(t);
  // The folder goes to the child as one argument; a word starting with "-" would be
  // read as an option.
  if (rc != 0 || data.empty() || data.front() == '-' || data.find('\0') != std::string::npos)
    return ntfail(err, NTO_BND2ADDR, NTE_BADADDR, 0);
  ntaddr a;
  a.ss.ss_family = AF_UNIX;
  a.path = program.empty() ? besideself("redori-server") : program;
  a.args = {"pipe", "--data", data};
  *out = std::move(a);
  return 0;
}

const ntvec beqvec = {
    pbnd2addr,    paddr2bnd, pcon,    pdisc,   nttwr,   nttrd,   nttctl,  nullptr, nttwt,
    snttmoredata, sntseltst, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,      nttwr,     nttrd,   nullptr, nullptr, nullptr, nullptr,
};

void ntpdel(ntadp* a) {
  a->vec = nullptr;
}

}  // namespace

int ntpini(ntadp* a) {
  a->name = "Bequeath NT Protocol Adapter";
  a->banner = "Bequeath NT Protocol Adapter for Linux";
  a->vec = &beqvec;
  a->del = ntpdel;
  return 0;
}
