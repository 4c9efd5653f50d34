// A date context over the real language data with a settable clock and an
// error callback that throws.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nls/ldx/ldx.h"

struct LdxError {
  int code;
};

inline void throwError(ldxctx*, int err) {
  throw LdxError{err};
}

struct Clock {
  ldxdate now{};
  int err = 0;
};

inline int clockFn(void* arg, ldxdate* now) {
  auto* c = static_cast<Clock*>(arg);
  if (c->err) return c->err;
  *now = c->now;
  return 0;
}

inline ldxdate D(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  ldxdate r{};
  r.year = static_cast<std::int16_t>(y);
  r.month = static_cast<std::uint8_t>(mo);
  r.day = static_cast<std::uint8_t>(d);
  r.hour = static_cast<std::uint8_t>(h);
  r.minute = static_cast<std::uint8_t>(mi);
  r.second = static_cast<std::uint8_t>(s);
  return r;
}

inline std::string show(const ldxdate& d) {
  char b[40];
  std::snprintf(b, sizeof b, "%d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  return b;
}

class Ldx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int st = -1;
    glo_ = lxlinitd(REDORI_HOME "/common/nls/admin/data", nullptr, &st);
    ASSERT_NE(glo_, nullptr);
  }
  static void TearDownTestSuite() { lxlterm(glo_); }

  void SetUp() override { use("AMERICAN_AMERICA.AL32UTF8"); }

  // Points the context at a fresh handle for the given NLS_LANG text.
  void use(const char* lang) {
    int st = -1;
    hnd_ = lxhnd{};
    ASSERT_NE(lxhLaToId(lang, LX_NTS, &hnd_, 1, glo_, &st), nullptr) << lang;
    ASSERT_EQ(ldxnbeg(&ctx_, throwError, nullptr, &hnd_, 0, 0), 0);
    clock_.now = D(2024, 6, 15);
    ldxsclk(&ctx_, clockFn, &clock_);
  }

  // Error number of f() with the throwing callback, 0 when it succeeds.
  template <class F>
  static int errOf(F f) {
    try {
      f();
    } catch (const LdxError& e) {
      return e.code;
    }
    return 0;
  }

  std::string print(const ldxdate& d, const char* fmt) {
    unsigned char prog[256];
    int n = ldxsto(&ctx_, fmt, LX_NTS, prog, sizeof prog, 0);
    char buf[256];
    int k = ldxdts(&ctx_, buf, sizeof buf, &d, prog, static_cast<std::size_t>(n), 0);
    return std::string(buf, static_cast<std::size_t>(k));
  }

  // Parses text with an input model; returns the error number (0 on success).
  int parse(const char* text, const char* fmt, ldxdate* out) {
    return errOf([&] {
      unsigned char prog[256];
      int n = ldxsti(&ctx_, fmt, LX_NTS, prog, sizeof prog, 0);
      ldxstd(&ctx_, text, LX_NTS, prog, static_cast<std::size_t>(n), out, 0);
    });
  }

  static lxglo* glo_;
  lxhnd hnd_{};
  ldxctx ctx_{};
  Clock clock_;
};

inline lxglo* Ldx::glo_ = nullptr;
