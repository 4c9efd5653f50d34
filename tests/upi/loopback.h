// A two-task listener on loopback for tests: it accepts one caller through
// the real session layer and answers the n-th request with replies[n], so
// the client's whole network road runs as in production.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../ttc/peer.h"
#include "net/na/na.h"
#include "net/ns/ns.h"
#include "upi/upii.h"

// A listener that answers the n-th request with replies[n]. A reply of one
// byte 0xff instead breaks the call and resets.
class Loopback : public ::testing::Test {
 protected:
  // The replies of a logon as "scott"/"tiger" with a single-DES session key,
  // through the version query and the language cursor (open, ALTER SESSION,
  // close).
  static std::vector<bytes> logon_replies() {
    ztvsk sk;
    sk.kind = 1;
    sk.key = {1, 2, 3, 4, 5, 6, 7, 8};
    ztvkey ver;
    EXPECT_EQ(ztvovg("scott", "tiger", ztvdefkeys().verifier, ver), 0);
    std::string key;
    EXPECT_EQ(ztvoke(sk, ver, key), 0);
    const std::string banner = "Redori reference server 8.1.0";
    return {
        proreply6(),
        dtyreply(),
        msg().u8(8).u32(0).u32(16).text(key).u32(16).raw(okmsg()),
        msg().u8(8).u32(0).raw(okmsg()),
        msg()
            .u8(8)
            .u32(static_cast<std::uint32_t>(banner.size()))
            .text(banner)
            .u32(static_cast<std::uint32_t>(banner.size()))
            .u32(0x08100000)
            .raw(okmsg()),
        msg().u8(8).u32(1).raw(okmsg()),
        okmsg(),
        okmsg(),
    };
  }

  std::vector<bytes> replies;
  std::vector<bytes> got;
  nsgbl g;
  nslsn l;
  std::thread th;

  void SetUp() override {
    setenv("ARDEN_HOME", REDORI_HOME, 1);
    setenv("ANS_ADMIN", ::testing::TempDir().c_str(), 1);
    nainstall(&g);
    nserr err;
    ASSERT_EQ(nslisten(&g, "127.0.0.1", 0, &l, &err), 0);
  }
  void TearDown() override {
    if (th.joinable()) th.join();
  }
  void serve() {
    th = std::thread([this] {
      nslsnopt o;
      o.timeout_ms = 5000;
      nsconn c;
      std::string cdata;
      if (nsaccept(&l, o, &c, &cdata) != 0) return;
      for (const bytes& r : replies) {
        std::uint8_t b[4096];
        std::size_t len = 0;
        if (nioqrc(&c, b, sizeof b, &len, false) != 0) return;
        got.emplace_back(b, b + len);
        if (r.size() == 1 && r[0] == 0xff) {
          // Break the call, then meet the client's reset with ours.
          if (nioqbr(&c) != 0 || nioqrs(&c) != 0) return;
          continue;
        }
        if (nioqsn(&c, r.data(), r.size(), true) != 0) return;
      }
      // Wait for the client to go away.
      std::uint8_t b[64];
      std::size_t len = 0;
      nioqrc(&c, b, sizeof b, &len, false);
      nsclose(&c);
    });
  }
};
