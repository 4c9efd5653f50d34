// Scripted in-memory peer behind a two-task I/O vector: records every request
// and hands out reply chunks in order. An empty chunk means "nothing yet"
// (would block); running out of chunks is end of file.
#pragma once

#include <deque>
#include <initializer_list>
#include <vector>

#include "ttc/ttc.h"

using bytes = std::vector<std::uint8_t>;

// Installs itself as a host context's I/O handle through attach; every callback reaches the peer
// through the void pointer, so the peer must outlive all I/O on that context.
struct peer {
  // Each entry holds the bytes sent between two end-of-message marks.
  std::vector<bytes> requests;  // one per end of message
  // Bytes sent since the last end of message, not yet part of a request.
  bytes pending;
  std::deque<bytes> replies;
  std::deque<int> rcerr;  // errors the receive entry returns first
  std::deque<int> snerr;  // errors the send entry returns first
  // Counts of reset and disconnect calls; resetrc is what the reset entry returns.
  int resets = 0, disconnects = 0, resetrc = 0;
  // Count of break calls and the code the break entry returns.
  int breaks = 0, breakrc = 0;
  bool lastnb = false;  // the receive entry was asked not to wait
  bool open = true;

  void attach(hstctx& h) {
    h.iov.hdl = this;
    // Send entry: a queued error is returned and that call's data is dropped; otherwise the bytes
    // join pending, and eom moves pending into requests as one message.
    h.iov.nioqsn = [](void* p, const std::uint8_t* b, std::size_t n, bool eom) {
      auto& s = *static_cast<peer*>(p);
      if (!s.snerr.empty()) {
        const int e = s.snerr.front();
        s.snerr.pop_front();
        return e;
      }
      s.pending.insert(s.pending.end(), b, b + n);
      if (eom) {
        s.requests.push_back(s.pending);
        s.pending.clear();
      }
      return 0;
    };
    // Receive entry: records nb, returns queued errors first, then TTCEEOF when no chunk is left
    // and TTCEWBLK for an empty chunk, which it consumes. Otherwise it copies up to cap bytes;
    // e.g. cap 4 on a 10-byte chunk returns 4 and leaves 6 for the next call.
    h.iov.nioqrc = [](void* p, std::uint8_t* b, std::size_t cap, std::size_t* got, bool nb) {
      auto& s = *static_cast<peer*>(p);
      *got = 0;
      s.lastnb = nb;
      if (!s.rcerr.empty()) {
        const int e = s.rcerr.front();
        s.rcerr.pop_front();
        return e;
      }
      if (s.replies.empty()) return static_cast<int>(TTCEEOF);
      bytes& c = s.replies.front();
      if (c.empty()) {
        s.replies.pop_front();
        return static_cast<int>(TTCEWBLK);
      }
      const std::size_t n = std::min(cap, c.size());
      std::copy(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n), b);
      c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
      if (c.empty()) s.replies.pop_front();
      *got = n;
      return 0;
    };
    // Wait entry: fails with TTCENOTOPEN when open is false; otherwise calls cb while it returns
    // nonzero, at most 10000 times, so a callback that never settles cannot loop forever.
    h.iov.nioqwa = [](void* p, int (*cb)(void*, int), void* arg) {
      if (!static_cast<peer*>(p)->open) return static_cast<int>(TTCENOTOPEN);
      for (int i = 0; i < 10000 && cb(arg, 0); ++i) {
      }
      return 0;
    };
    // Break entry: counts the call and returns breakrc.
    h.iov.nioqbr = [](void* p) {
      auto& s = *static_cast<peer*>(p);
      ++s.breaks;
      return s.breakrc;
    };
    h.iov.nioqrs = [](void* p) {
      auto& s = *static_cast<peer*>(p);
      ++s.resets;
      return s.resetrc;
    };
    h.iov.nioqds = [](void* p) {
      ++static_cast<peer*>(p)->disconnects;
      return 0;
    };
  }
  // Queues one reply chunk; an empty chunk yields a single would-block on receive.
  void reply(bytes b) { replies.push_back(std::move(b)); }
};

// Byte-string builder for golden messages.
struct msg {
  bytes b;
  msg& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Big-endian: high byte first, e.g. 0x1234 gives 0x12, 0x34.
  msg& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(v & 0xff); }
  // Two big-endian halves, so 0x01020304 gives 01 02 03 04.
  msg& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(v & 0xffff); }
  msg& raw(std::initializer_list<std::uint8_t> l) {
    b.insert(b.end(), l);
    return *this;
  }
  msg& raw(const bytes& l) {
    b.insert(b.end(), l.begin(), l.end());
    return *this;
  }
  msg& text(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  msg& zero(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // Converts implicitly, so a builder chain can be passed wherever bytes is expected.
  operator bytes() const { return b; }
};

// The reference answers to the two negotiations at protocol version 6.
inline bytes proreply6(std::uint8_t caps = TTCCAPEOCS | TTCCAPREP) {
  // The negotiation reply, written field by field; only the final byte, the capability set,
  // depends on the argument.
  return msg()
      .u8(1)
      .raw({6, 5, 4, 3, 2, 1, 0})
      .text("SVR4-be-8.1.0")
      .u8(0)
      .u16(1)
      .u16(2)
      .u16(9)
      .u8(1)
      .u16(0)
      .u8(2)
      .u16(10)
      .u8(3)
      .u16(960)
      .u8(1)
      .u8(caps);
}

// Type 2 and a count of 13, which must equal the number of pairs written below; each pair takes
// two bytes.
inline bytes dtyreply() {
  msg m;
  m.u8(2).u16(13);
  for (auto [i, c] : std::initializer_list<std::pair<int, int>>{{1, 10},
                                                                {2, 10},
                                                                {9, 10},
                                                                {13, 10},
                                                                {25, 1},
                                                                {26, 1},
                                                                {27, 28},
                                                                {28, 29},
                                                                {29, 10},
                                                                {30, 26},
                                                                {31, 27},
                                                                {32, 27},
                                                                {33, 29}})
    m.u8(static_cast<std::uint8_t>(i)).u8(static_cast<std::uint8_t>(c));
  return m;
}

// Error record message (type 4) with the end-of-call status word.
inline bytes errmsg(std::uint16_t rc, std::uint32_t rows = 0, std::string_view text = {},
                    bool eocs = true) {
  // Layout: type 4, an optional zero word when eocs, row count, return code, 78 zero bytes, text
  // length, two zero bytes, text; with empty text and eocs that is 1+4+4+2+78+2+2 = 93 bytes.
  msg m;
  m.u8(4);
  if (eocs) m.u32(0);
  m.u32(rows).u16(rc).zero(78).u16(static_cast<std::uint16_t>(text.size())).zero(2).text(text);
  return m;
}

inline bytes okmsg() {
  // Type 9 followed by a zero word.
  return msg().u8(9).u32(0);
}
