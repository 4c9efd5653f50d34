// A scripted peer for session tests: a loopback listener whose one connection is driven
// by a test-supplied script in its own thread, with raw packet helpers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/ns/ns.h"

namespace nstest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// One raw packet: header (length and type filled in) and body.
inline Bytes pkt(uint8_t type, const Bytes& body) {
  Bytes b(8 + body.size(), 0);
  for (size_t i = 0; i < body.size(); ++i) b[8 + i] = body[i];
  put16(b, 0, static_cast<uint16_t>(b.size()));
  b[4] = type;
  return b;
}

struct Raw {
  int fd = -1;
  bool sendall(const Bytes& b) const {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool readn(uint8_t* p, size_t n) const {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::recv(fd, p + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  // Reads one packet (header by its length field); empty on failure.
  Bytes readpkt() const {
    Bytes b(8);
    if (!readn(b.data(), 8)) return {};
    const size_t len = get16(b, 0);
    if (len < 8) return b;
    b.resize(len);
    if (!readn(b.data() + 8, len - 8)) return {};
    return b;
  }
};

// ACCEPT body for a version with the given options and sizes.
inline Bytes accept(uint16_t ver, uint16_t opts = 0, uint16_t sdu = 2048, uint16_t tdu = 32767) {
  nsacpk k;
  k.ver = ver;
  k.opts = opts;
  k.sdu = sdu;
  k.tdu = tdu;
  Bytes b(64, 0);
  size_t end = 0;
  EXPECT_EQ(nsacput(b, k, {}, &end), 0);
  b.resize(end);
  put16(b, 0, static_cast<uint16_t>(end));
  b[4] = NSPTAC;
  return b;
}

class Peer {
 public:
  explicit Peer(std::function<void(Raw&)> script) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    socklen_t sl = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &sl);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this, script] {
      timeval tv{5, 0};  // a script never waits longer than this
      ::setsockopt(lfd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Raw r;
      r.fd = ::accept(lfd_, nullptr, nullptr);
      if (r.fd < 0) return;
      ::setsockopt(r.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      script(r);
      ::close(r.fd);
    });
  }
  ~Peer() {
    ::shutdown(lfd_, SHUT_RDWR);
    th_.join();
    ::close(lfd_);
  }
  int port() const { return port_; }
  ntaddr addr() const {
    std::string h = "127.0.0.1", p = std::to_string(port_);
    ntaddr a;
    nterr e;
    ntthp2addr(&h, &p, &a, &e);
    return a;
  }

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::thread th_;
};

}  // namespace nstest
