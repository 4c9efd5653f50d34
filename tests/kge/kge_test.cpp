/*
 * Tests the error stack against a fixture that sends all diagnostics into a string, turns aborts
 * into a C++ exception and answers message lookups from a small in-memory table. Each test records
 * or signals errors through the kge calls, then reads the stack back by position and checks
 * numbers, arguments and formatted text. Position 1 is always the newest entry. Signalled errors
 * are caught by kgetry, which returns the error number, or 0 when the body returns normally. Tests
 * swap the hook, dump, trace and alert callbacks on the live context to watch internal errors,
 * nested dumps and stack output.
 */
#include "core/kge/kge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A message source with a few texts, standing in for the message files.
const std::map<std::uint32_t, std::string> kTexts = {
    {1722, "invalid number"},    {600, "internal error, arguments: [%s], [%s], [%s]"},
    {603, "fatal error"},        {27300, "system call %s failed with status %s"},
    {27301, "system error: %s"}, {27302, "failure in routine %s"},
    {27303, "more: %s"},         {4031, "multi\nline"},
};

void* fakeopen(void*, const char*, const char*, const char*, const char*,
               std::pmr::memory_resource*) {
  static int h;
  return &h;
}
// Unknown numbers still fill the buffer with a not-found line and return false; FormattedForms
// expects that line, with the arguments appended, in the formatted output.
bool fakeget(void*, std::uint32_t num, char* buf, std::size_t len) {
  auto it = kTexts.find(num);
  if (it == kTexts.end()) {
    std::snprintf(buf, len, "Message %u not found;  product=RDBMS; facility=ARD\n", num);
    return false;
  }
  std::snprintf(buf, len, "%s", it->second.c_str());
  return true;
}
void fakeclose(void*, std::pmr::memory_resource*) {}
const kgemsg kFakeMsg = {fakeopen, fakeget, fakeclose, nullptr};

struct Aborted {};

// Context whose diagnostics land in a string and whose abort throws.
struct Kge : ::testing::Test {
  kgectx ctx;
  std::string out;
  std::vector<std::uint32_t> hooked;
  std::uint32_t hookanswer = 0;
  // Static so that the captureless hook lambda can reach the running test; SetUp sets it before
  // any call can fire the hook.
  static Kge* self;

  void SetUp() override {
    self = this;
    kgecb cb = kgedefcb();
    cb.sink = [](void* arg, std::string_view t) { static_cast<std::string*>(arg)->append(t); };
    cb.sinkarg = &out;
    cb.abort = [](kgectx*) { throw Aborted{}; };
    cb.hook = [](kgectx*, std::uint32_t e) {
      self->hooked.push_back(e);
      return self->hookanswer;
    };
    cb.msg = &kFakeMsg;
    kgefpi(&ctx, cb);
    // 600 and 603 are the numbers the tests expect for internal and fatal errors, and ARD is the
    // facility prefix of every formatted message.
    kgefaa(&ctx, "RDBMS", "ARD", "us", "US7ASCII", 600, 603);
  }
  void TearDown() override { kgefaf(&ctx); }

  // Formats the stack newest first into a 4096-byte buffer; with top set only the newest error is
  // written, as OperatingSystemFailureRecordsUpToFour shows.
  std::string bem(bool top = false) {
    char buf[4096];
    std::size_t n = kgebem(&ctx, buf, sizeof buf, top);
    return std::string(buf, n);
  }
  // Returns argument m of error n as text: numbers are written in decimal, and any other type
  // returns the view that kgegep fills.
  std::string arg(int n, int m) {
    std::uint64_t num = 0;
    std::string_view t;
    int type = kgegep(&ctx, n, m, &num, &t);
    return type == KGEENUM ? std::to_string(num) : std::string(t);
  }
};
Kge* Kge::self;

TEST_F(Kge, SignalReachesInnermostFrameAndOuterFramesSurvive) {
  // The inner kgetry catches 1722, so the outer body goes on and signals 1403. Both stay on the
  // stack afterwards with 1403 newest, and depth and frame return to their empty state.
  std::uint32_t inner = 1, outer = kgetry(&ctx, [&] {
                             inner = kgetry(&ctx, [&] {
                               EXPECT_EQ(ctx.depth, 2);
                               kgesec1(&ctx, nullptr, 1722, kgenum(7));
                             });
                             EXPECT_EQ(ctx.depth, 1);
                             kgesec0(&ctx, nullptr, 1403);
                           });
  EXPECT_EQ(inner, 1722u);
  EXPECT_EQ(outer, 1403u);
  EXPECT_EQ(ctx.depth, 0);
  EXPECT_EQ(ctx.frame, nullptr);
  EXPECT_EQ(kgegec(&ctx, 1), 1403u);
  EXPECT_EQ(kgegec(&ctx, 2), 1722u);
  EXPECT_EQ(kgegbc(&ctx), 1722u);
  EXPECT_EQ(arg(2, 1), "7");
  // A body that returns normally gives 0 and pops its frame.
  EXPECT_EQ(kgetry(&ctx, [] {}), 0u);
  EXPECT_EQ(ctx.frame, nullptr);
}

TEST_F(Kge, ThirtyThreeErrorsKeepTheOldestThirtyTwo) {
  // Error 33 finds the stack full and is dropped: position 1 holds 32, the bottom still holds 1,
  // and position 33 reads as 0.
  for (std::uint32_t e = 1; e <= 33; ++e) kgerec0(&ctx, nullptr, e);
  EXPECT_EQ(ctx.count, 32);
  EXPECT_EQ(kgegec(&ctx, 1), 32u);
  EXPECT_EQ(kgegbc(&ctx), 1u);
  EXPECT_EQ(kgegec(&ctx, 33), 0u);
}

TEST_F(Kge, ArgumentAreaCutsThenDrops) {
  std::string big(3000, 'x');
  kgerec2(&ctx, nullptr, 1, kgetxt(big), kgenum(5));
  EXPECT_EQ(kgegen(&ctx, 1), 1);  // the number after the cut text is dropped
  // The text is cut so that it and a five-byte overhead fill the area exactly.
  // DeleteClosesTheGapInEntriesAndArguments expects the same overhead: 5 + 5 for "three".
  EXPECT_EQ(arg(1, 1).size(), KGEARGSZ - 5);
  EXPECT_EQ(ctx.argpos, KGEARGSZ);
  kgerec1(&ctx, nullptr, 2, kgetxt("y"));
  EXPECT_EQ(kgegec(&ctx, 1), 2u);  // the error itself is kept
  EXPECT_EQ(kgegen(&ctx, 1), 0);
}

TEST_F(Kge, ArgumentEncodingsByType) {
  int x = 0;
  // One argument of each kind. The pointer is rendered as upper-case hex after 0x, and the long is
  // padded to eight characters.
  kgerec4(&ctx, nullptr, 9, kgenum(0), kgetxt("abc"), kgeptr(&x), kgelng(-42));
  char p[32];
  std::snprintf(p, sizeof p, "0x%lX",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&x)));
  struct {
    int m, type;
    std::string text;
  } cases[] = {{1, KGEENUM, "0"}, {2, KGEETXT, "abc"}, {3, KGEEPTR, p}, {4, KGEELNG, "-42     "}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.m);
    EXPECT_EQ(kgegep(&ctx, 1, c.m, nullptr, nullptr), c.type);
    EXPECT_EQ(arg(1, c.m), c.text);
  }
  // Asking for an argument past the last one returns type 0.
  EXPECT_EQ(kgegep(&ctx, 1, 5, nullptr, nullptr), 0);
}

TEST_F(Kge, BarrierHidesOlderErrorsAndResetKeepsThem) {
  kgerec0(&ctx, nullptr, 100);
  {
    // While the barrier lives, position lookups see only errors recorded after it, yet kgeiserr
    // still finds 100 below it. kgeres clears only above the barrier, so the 150 recorded by
    // kgerbc stays, on top of 100.
    kgebarrier b(&ctx);
    EXPECT_EQ(kgegec(&ctx, 1), 0u);
    kgerec1(&ctx, nullptr, 200, kgetxt("inner"));
    kgerbc1(&ctx, nullptr, 150, kgetxt("beneath"));  // survives the reset
    EXPECT_EQ(kgevis(&ctx), 1);
    EXPECT_FALSE(kgeiserr(&ctx, 300));
    EXPECT_TRUE(kgeiserr(&ctx, 100));
    kgeres(&ctx);
    EXPECT_EQ(kgevis(&ctx), 0);
  }
  ASSERT_EQ(ctx.count, 2);
  EXPECT_EQ(kgegec(&ctx, 1), 150u);
  EXPECT_EQ(arg(1, 1), "beneath");
  EXPECT_EQ(kgegec(&ctx, 2), 100u);
}

TEST_F(Kge, SignalDropsBarriersOfTheUnwoundFrame) {
  kgerec0(&ctx, nullptr, 1);
  // The signal unwinds the frame that owns the barrier, so ctx.bar is null after kgetry and both
  // errors count as visible.
  std::uint32_t e = kgetry(&ctx, [&] {
    kgebarrier b(&ctx);
    kgesec0(&ctx, nullptr, 2);
  });
  EXPECT_EQ(e, 2u);
  EXPECT_EQ(ctx.bar, nullptr);
  EXPECT_EQ(kgevis(&ctx), 2);
}

TEST_F(Kge, DeleteClosesTheGapInEntriesAndArguments) {
  kgerec1(&ctx, nullptr, 1, kgetxt("one"));
  kgerec1(&ctx, nullptr, 2, kgetxt("two"));
  kgerec1(&ctx, nullptr, 3, kgetxt("three"));
  // Position 2 is error 2, the middle entry. Its argument bytes are removed too, so later reads of
  // "three" still find the right text.
  kgedec(&ctx, 2);
  EXPECT_EQ(kgegec(&ctx, 1), 3u);
  EXPECT_EQ(arg(1, 1), "three");
  // kgedbc drops the bottom entry, error 1, leaving argpos at one entry's overhead plus the five
  // bytes of "three".
  kgedbc(&ctx);
  EXPECT_EQ(ctx.count, 1);
  EXPECT_EQ(arg(1, 1), "three");
  EXPECT_EQ(ctx.argpos, 5u + 5u);
}

TEST_F(Kge, FormattedForms) {
  struct {
    const char* name;
    std::uint32_t err;
    std::vector<kgearg> args;
    std::string want;
  } cases[] = {
      {"found, no args", 1722, {}, "ARD-01722: invalid number\n"},
      {"not found, two args",
       9999,
       {kgetxt("a"), kgenum(12)},
       "ARD-09999: Message 9999 not found;  product=RDBMS; facility=ARD; arguments: [a] [12]\n"},
      {"not found, no args",
       9998,
       {},
       "ARD-09998: Message 9998 not found;  product=RDBMS; facility=ARD\n"},
      {"inner newline ends text", 4031, {}, "ARD-04031: multi\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stack is cleared each round so that bem shows only this case.
    kgeces(&ctx);
    kgerev(&ctx, nullptr, c.err, c.args);
    EXPECT_EQ(bem(), c.want);
  }
}

TEST_F(Kge, InternalErrorCarriesCodeAndDumps) {
  kgeric2(&ctx, nullptr, 17100, kgetxt("x"), kgenum(3));
  // kgeric records internal error 600 with the internal code 17100 as its first argument, followed
  // by the caller's arguments, and writes a level-3 stack dump to the sink.
  EXPECT_EQ(kgegec(&ctx, 1), 600u);
  EXPECT_EQ(bem(), "ARD-00600: internal error, arguments: [17100], [x], [3]\n");
  EXPECT_NE(out.find("error stack dump (level 3)"), std::string::npos);
  // Named form: the name is cut to 32 characters.
  kgeces(&ctx);
  kgerin(&ctx, nullptr, std::string(40, 'N'));
  EXPECT_EQ(arg(1, 1), std::string(32, 'N'));
}

TEST_F(Kge, HookSuppressesInternalErrorAndSeesTracedErrors) {
  hookanswer = 999;
  // A nonzero hook answer suppresses the internal error: kgeric returns false, nothing is
  // recorded, and the hook saw 47001 for code 17001.
  EXPECT_FALSE(kgeric0(&ctx, nullptr, 17001));
  EXPECT_EQ(ctx.count, 0);
  EXPECT_EQ(hooked, std::vector<std::uint32_t>{47001});
  kgesic0(&ctx, nullptr, 17001);  // suppressed: returns
  hooked.clear();
  hookanswer = 0;
  // Action 4 only reports to the hook; with the answer 0 it still records nothing.
  kgeasi(&ctx, nullptr, 4, 17050, {});
  EXPECT_EQ(hooked, std::vector<std::uint32_t>{47050});
  EXPECT_EQ(ctx.count, 0);
  hooked.clear();
  int on = 1;
  // With trace set, recording even an ordinary error calls the hook.
  ctx.trace = &on;
  kgerec0(&ctx, nullptr, 1403);
  EXPECT_EQ(hooked, std::vector<std::uint32_t>{1403});
}

TEST_F(Kge, ReSignalEmptyStackIsInternal17090) {
  // kgerse on an empty stack signals internal error 600 carrying 17090; with 1017 on the stack it
  // signals 1017 again.
  std::uint32_t e = kgetry(&ctx, [&] { kgerse(&ctx); });
  EXPECT_EQ(e, 600u);
  EXPECT_EQ(arg(1, 1), "17090");
  kgeces(&ctx);
  kgerec0(&ctx, nullptr, 1017);
  EXPECT_EQ(kgetry(&ctx, [&] { kgerse(&ctx); }), 1017u);
}

TEST_F(Kge, AssertionActions) {
  // Action 2 signals an internal error and action 3 records one without signalling. Action 9 is
  // fatal, so it is caught only by a KGEFRFATAL frame, as 603 over internal code 17091.
  EXPECT_EQ(kgetry(&ctx, [&] { kgeasi(&ctx, nullptr, 2, 17005, {}); }), 600u);
  kgeces(&ctx);
  kgeasi(&ctx, nullptr, 3, 17006, {});
  EXPECT_EQ(arg(1, 1), "17006");
  kgeces(&ctx);
  std::uint32_t e = kgetry(
      &ctx, [&] { kgeasi(&ctx, nullptr, 9, 17007, {}); }, KGEFRFATAL);
  EXPECT_EQ(e, 603u);
  EXPECT_EQ(arg(2, 1), "17091");
}

TEST_F(Kge, FatalSkipsFramesThatDoNotStopIt) {
  std::uint32_t inner = 0;
  std::uint32_t outer = kgetry(
      &ctx,
      [&] {
        // The inner frame lacks KGEFRFATAL, so the fatal error passes it. inner keeps 0, the rest
        // of the outer body never runs, and the stack ends with 603 over 1722.
        inner = kgetry(&ctx, [&] { kgefec(&ctx, nullptr, 1722, true); });
        ADD_FAILURE() << "unwound past the stopping frame";
      },
      KGEFRFATAL);
  EXPECT_EQ(inner, 0u);
  EXPECT_EQ(outer, 603u);
  EXPECT_EQ(ctx.depth, 0);
  EXPECT_EQ(kgegec(&ctx, 1), 603u);
  EXPECT_EQ(kgegec(&ctx, 2), 1722u);
  EXPECT_NE(out.find("kgefec: fatal error 603\n"), std::string::npos);
}

TEST_F(Kge, SignalWithoutFrameReportsAndAborts) {
  // With no frame to catch it, the signal first writes a report to the sink and then calls abort,
  // which throws Aborted here.
  EXPECT_THROW(kgesec0(&ctx, nullptr, 1012), Aborted);
  EXPECT_EQ(out.find("kgepop: no error frame to pop to for error 1012\n"), 0u);
}

TEST_F(Kge, NestedDumpsStopAtTheEighth) {
  // Each dump raises another internal error, so dumps nest. The chain stops with a message after
  // the eighth, leaving nine errors recorded and ndump back at 0.
  ctx.cb.dump = [](kgectx* c, int) { kgeric0(c, nullptr, 17000); };
  kgeric0(&ctx, nullptr, 17000);
  EXPECT_NE(out.find("\nkgeriv: reach the maximum nested dump count\n\n"), std::string::npos);
  EXPECT_EQ(ctx.ndump, 0);
  EXPECT_EQ(ctx.count, 9);
}

TEST_F(Kge, ResetOverAnErrorThatMustBeNoticed) {
  // With notice set, a reset over this error is itself internal error 17092, naming 3113. The
  // second reset, with that internal error on top, empties the stack.
  ctx.notice = true;
  kgerec0(&ctx, nullptr, 3113);
  EXPECT_EQ(kgetry(&ctx, [&] { kgeres(&ctx); }), 600u);
  EXPECT_EQ(arg(1, 1), "17092");
  EXPECT_EQ(arg(1, 2), "3113");
  kgeres(&ctx);
  EXPECT_EQ(ctx.count, 0);
}

TEST_F(Kge, OperatingSystemFailureRecordsUpToFour) {
  // A full record yields the four errors 27300 to 27303, and the top one formats the call name and
  // status. Without the third text, only 27302 is recorded.
  kgerecoserr(&ctx, nullptr, {"read", "sfrfb", "file x", 2, -5});
  ASSERT_EQ(kgevis(&ctx), 4);
  EXPECT_EQ(kgegec(&ctx, 1), 27300u);
  EXPECT_EQ(kgegec(&ctx, 2), 27301u);
  EXPECT_EQ(kgegec(&ctx, 3), 27302u);
  EXPECT_EQ(kgegec(&ctx, 4), 27303u);
  EXPECT_EQ(bem(true), "ARD-27300: system call read failed with status -5\n");
  kgeces(&ctx);
  kgerecoserr(&ctx, nullptr, {"read", "sfrfb", nullptr, 2, -1});
  EXPECT_EQ(kgevis(&ctx), 1);
  EXPECT_EQ(kgegec(&ctx, 1), 27302u);
}

TEST_F(Kge, PreformattedMessageAndFullBuffer) {
  // The preformatted text sits below 1722 and is printed as given, after it.
  kgerem(&ctx, nullptr, 1, "ready text\n");
  kgerec0(&ctx, nullptr, 1722);
  EXPECT_EQ(bem(), "ARD-01722: invalid number\nready text\n");
  char small[8];
  // The 8-byte buffer is cut to fit and still ends with a newline.
  std::size_t n = kgebem(&ctx, small, sizeof small, true);
  EXPECT_EQ(std::string(small, n), "ARD-01\n");
}

TEST_F(Kge, SystemErrorRecordIsSignalledWhole) {
  kgeosr r;
  // The record's words are kept whole in an entry of kind 1. Its message uses the strerror text
  // for w[1] and adds w[3] as additional information.
  r.w[0] = 27300;
  r.w[1] = 2;  // ENOENT
  r.w[3] = 77;
  EXPECT_EQ(kgetry(&ctx, [&] { kgecss(&ctx, nullptr, r); }), 27300u);
  EXPECT_EQ(ctx.ent[0].kind, 1);
  EXPECT_EQ(ctx.ent[0].osr.w[3], 77u);
  EXPECT_EQ(bem(),
            std::string("ARD-27300: ") + std::strerror(2) + "\nAdditional information: 77\n");
}

TEST_F(Kge, StackTextGoesToTraceAndAlert) {
  static std::string trace, alert;
  trace.clear();
  alert.clear();
  ctx.cb.trace = [](kgectx*, std::string_view t) { trace.append(t); };
  ctx.cb.alert = [](kgectx*, std::string_view t) { alert.append(t); };
  kgerec0(&ctx, nullptr, 1722);
  // kgedes always writes the stack to the trace callback. It writes the alert, prefixed with the
  // trace file name, only when tracefile gives one; kgedsa writes the alert alone.
  kgedes(&ctx);  // no trace file to name: no alert
  EXPECT_EQ(trace, "ARD-01722: invalid number\n");
  EXPECT_EQ(alert, "");
  ctx.cb.tracefile = [](kgectx*) { return "run.trc"; };
  kgedes(&ctx);
  EXPECT_EQ(alert, "Errors in file run.trc:\nARD-01722: invalid number\n");
  alert.clear();
  kgedsa(&ctx);
  EXPECT_EQ(alert, "ARD-01722: invalid number\n");
}

TEST_F(Kge, FrameMarkAndPopHook) {
  static std::vector<int> depths;
  depths.clear();
  ctx.cb.pophook = [](kgectx*, int depth) { depths.push_back(depth); };
  kgetry(&ctx, [&] {
    // kgespo marks the current frame, which kgefrp then reports. The pop hook runs once, at depth
    // 2, and once both frames are gone kgefrp is false again.
    EXPECT_FALSE(kgefrp(&ctx));
    kgespo(&ctx);
    EXPECT_TRUE(kgefrp(&ctx));
    kgetry(&ctx, [&] { kgesem(&ctx, nullptr, 20, "preformatted"); });
  });
  EXPECT_EQ(depths, std::vector<int>{2});
  EXPECT_FALSE(kgefrp(&ctx));
  EXPECT_EQ(bem(), "preformatted\n");
}

TEST(KgeSpf, Substitution) {
  // %s and %S take the arguments in order and %N takes argument N; missing arguments expand to
  // nothing. \t and \N become tab and newline, %% becomes one percent sign, and an unknown
  // directive such as %q is copied as is.
  std::string_view args[] = {"A", "B"};
  struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"x %s y %S z", "x A y B z"},    {"%2 then %1", "B then A"}, {"%s %s %s|", "A B |"},
      {"tab\\tnl\\N%%", "tab\tnl\n%"}, {"%9|%q", "|%q"},
  };
  for (auto& c : cases) {
    char out[64];
    std::size_t n = kgespf(c.in, args, out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.want) << c.in;
  }
}

}  // namespace
