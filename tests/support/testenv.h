// Small fixtures shared by the unit suites: an environment variable set for one
// scope, a memory resource that counts live allocations and can be told to
// fail, so a test can show that an operation frees everything even when an
// allocation fails half way, and whether the machine has an IPv6 loopback.
#pragma once

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory_resource>
#include <new>
#include <optional>
#include <string>

// Sets (or, given null, unsets) a variable and puts the old state back at scope end.
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  scoped_env(const char* name, const std::string& value) : scoped_env(name, value.c_str()) {}
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;
  ~scoped_env() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Counts what is live and throws std::bad_alloc from the fail_at-th allocation on.
class counting_resource : public std::pmr::memory_resource {
 public:
  long fail_at = -1;
  long allocs = 0;
  long live = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (fail_at >= 0 && allocs >= fail_at) throw std::bad_alloc();
    ++allocs;
    ++live;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    --live;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }
};

// Whether this machine can bind the IPv6 loopback address (containers often have none).
inline bool ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
