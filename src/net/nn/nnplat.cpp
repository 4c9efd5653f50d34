// What naming asks of the operating system.
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/nn/nn.h"

namespace {

std::size_t put(const std::string& s, char* buf, std::size_t sz) {
  if (sz == 0) return 0;
  std::size_t l = s.size() < sz ? s.size() : sz - 1;
  std::memcpy(buf, s.data(), l);
  buf[l] = '\0';
  return l;
}

bool sys_hostok(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

// The NIS domain when the host has one, else what follows the first "." of
// the host's own name.
std::size_t sys_domain(char* buf, std::size_t sz) {
  char d[65] = {};
  if (::getdomainname(d, sizeof d - 1) == 0 && d[0] != '\0' && std::strcmp(d, "(none)") != 0)
    return put(d, buf, sz);
  char h[256] = {};
  if (::gethostname(h, sizeof h - 1) != 0) return put("", buf, sz);
  const char* dot = std::strchr(h, '.');
  std::string dom = dot != nullptr ? std::string(dot + 1).substr(0, 64) : "";
  return put(dom, buf, sz);
}

// The node and the user are the process's identity: looked up once per
// process (the user database is a file read), not per connect.
std::size_t sys_nodename(char* buf, std::size_t sz) {
  static const std::string node = [] {
    utsname u{};
    return ::uname(&u) == 0 ? std::string(u.nodename) : std::string();
  }();
  return put(node, buf, sz);
}

std::size_t sys_username(char* buf, std::size_t sz) {
  static const std::string user = [] {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd pw{};
    passwd* res = nullptr;
    if (::getpwuid_r(::getuid(), &pw, scratch.data(), scratch.size(), &res) != 0 || res == nullptr)
      return std::string();
    return std::string(res->pw_name);
  }();
  return put(user, buf, sz);
}

long long sys_ticks() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 100 + ts.tv_nsec / 10000000;
}

}  // namespace

const nnplat nnsysplat = {sys_hostok, sys_domain, sys_nodename, sys_username, sys_ticks};
