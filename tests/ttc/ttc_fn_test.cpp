// The function table against the call structures docs/wire.md describes, and
// the wire context on its own (as the reference server holds it) against the
// bytes the client's round trip puts on the wire.
#include <gtest/gtest.h>

#include <set>

#include "peer.h"
#include "ttc/ttc.h"

namespace {

// Codes as docs/wire.md lists them under "Call structures of the codes in
// use": the number of fields, the field with the cursor (-1: none), whether
// the access block follows and whether it is a logon phase.
struct FnCase {
  int code;
  int fields;
  int cursor;
  bool acb;
  bool logon;
};
constexpr FnCase kCodes[] = {
    {2, 2, -1, false, false},  {3, 3, 0, false, false},    {4, 3, 0, true, false},
    {5, 2, 0, true, false},    {8, 1, 0, false, false},    {9, 0, -1, false, false},
    {10, 13, 0, false, false}, {11, 6, 0, false, false},   {12, 0, -1, false, false},
    {13, 0, -1, false, false}, {14, 0, -1, false, false},  {15, 0, -1, false, false},
    {18, 4, -1, false, false}, {19, 3, 0, false, false},   {20, 1, 0, false, false},
    {21, 5, -1, false, false}, {26, 7, 0, false, false},   {39, 3, 0, false, false},
    {40, 3, 0, false, false},  {41, 3, 0, false, false},   {43, 5, 0, false, false},
    {58, 26, -1, false, true}, {59, 4, -1, false, false},  {62, 19, 1, false, false},
    {71, 15, 1, false, false}, {72, 19, 1, false, false},  {74, 15, 1, false, false},
    {76, 15, 1, false, false}, {78, 3, 0, true, false},    {81, 26, -1, false, true},
    {82, 26, -1, false, true}, {133, 19, 1, false, false},
};

TEST(FunctionTable, AgreesWithTheCallStructures) {
  std::set<int> listed;
  for (const FnCase& c : kCodes) {
    listed.insert(c.code);
    const opifn& e = opitab[static_cast<std::size_t>(c.code)];
    EXPECT_EQ(e.code, c.code) << "code " << c.code;
    const ttcpidesc* d = e.pie ? ttcpie[e.pie] : nullptr;
    EXPECT_EQ(d ? int{d->np} : 0, c.fields) << "code " << c.code;
    EXPECT_EQ(opicurfld(c.code), c.cursor) << "code " << c.code;
    EXPECT_EQ((opiattr(c.code) & OPIACB) != 0, c.acb) << "code " << c.code;
    EXPECT_EQ((opiattr(c.code) & OPILOGON) != 0, c.logon) << "code " << c.code;
    // Only a logon may run before the connection is up.
    EXPECT_EQ((opiattr(c.code) & OPIANYCON) != 0, c.logon) << "code " << c.code;
  }
  // Every other code, and the codes just outside the table, is not in use.
  for (int code = -1; code <= 141; ++code) {
    if (listed.count(code)) continue;
    if (code >= 0 && code <= 140) {
      EXPECT_EQ(opitab[static_cast<std::size_t>(code)].code, 0) << "code " << code;
    }
    EXPECT_EQ(opiattr(code), 0) << "code " << code;
    EXPECT_EQ(opicurfld(code), -1) << "code " << code;
  }
}

// The server holds a wire context and no host context: marshalled through it,
// a call is byte for byte what the client's round trip sent, and unmarshalled
// through it the fields come back.
TEST(WireContext, MarshalsWhatTheRoundTripSends) {
  hstctx h;
  peer p;
  p.attach(h);
  ttcextalloc(h);
  h.flags |= HSTCON;
  p.reply(proreply6());
  p.reply(dtyreply());
  p.reply(okmsg());
  std::vector<ttcfld> none(32);
  ASSERT_EQ(upirtr(&h, 14, none), 0);

  // Parse with a non-ASCII statement text, and the larger combined call with
  // an access descriptor among its input data.
  const std::string text = "select 'Grüße, 東京' from dual";
  oac a;
  a.type = xty::varchar2;
  a.maxl = 32767;
  struct Call {
    std::uint8_t fn;
    std::vector<ttcfld> cs;
  };
  std::vector<Call> calls;
  {
    std::vector<ttcfld> cs(3);
    cs[0] = ttcfld::num(7);
    cs[1] = ttcfld::src(text.c_str());
    cs[2] = ttcfld::num(static_cast<std::int64_t>(text.size()));
    calls.push_back({3, cs});
  }
  {
    std::vector<ttcfld> cs(19);
    cs[0] = ttcfld::num(0x40);
    cs[1] = ttcfld::num(7);
    cs[13] = ttcfld::src(&a);
    cs[14] = ttcfld::num(1);
    cs[15] = ttcfld::num(1);
    cs[17] = ttcfld::num(2);
    cs[18] = ttcfld::num(32768);
    calls.push_back({72, cs});
  }
  for (Call& c : calls) {
    p.requests.clear();
    p.reply(okmsg());
    ASSERT_EQ(upirtr(&h, c.fn, c.cs), 0) << "code " << int{c.fn};
    ASSERT_EQ(p.requests.size(), 1u);
    const bytes& sent = p.requests[0];

    ttcwire w;
    ttcmix(w, ttcownreps());
    ttcwr out(w.wbuf);
    out.u8(3);
    out.u8(c.fn);
    out.u8(sent.at(2));
    ASSERT_EQ(ttcpip(w, c.fn, c.cs, TTCSEND), 0);
    EXPECT_EQ(bytes(w.wbuf.begin(), w.wbuf.end()), sent) << "code " << int{c.fn};

    std::vector<ttcfld> back(c.cs.size());
    ttcrd r({sent.data() + 3, sent.size() - 3});
    ASSERT_EQ(ttcpip(w, c.fn, back, TTCRECV, &r), 0);
    EXPECT_EQ(r.left(), 0u);
    for (std::size_t i = 0; i < c.cs.size(); ++i) {
      const bool given = c.cs[i].in != nullptr;
      EXPECT_EQ(back[i].val, given ? 1u : c.cs[i].val) << "code " << int{c.fn} << " field " << i;
    }
  }
  // The statement text arrives as it was sent.
  std::vector<ttcfld> back(3);
  ttcwire w;
  ttcmix(w, ttcownreps());
  p.requests.clear();
  p.reply(okmsg());
  ASSERT_EQ(upirtr(&h, 3, calls[0].cs), 0);
  const bytes& sent = p.requests.at(0);
  ttcrd r({sent.data() + 3, sent.size() - 3});
  ASSERT_EQ(ttcpip(w, 3, back, TTCRECV, &r), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(back[1].in), back[2].val), text);
}

}  // namespace
