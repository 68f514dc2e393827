#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/diaglog.h"
#include "lib/base/error.h"
#include "lib/base/escape.h"
#include "lib/base/format.h"
#include "lib/base/localtime.h"
#include "lib/base/mutex.h"
#include "lib/base/secure-wipe.h"
#include "lib/base/strings.h"
#include "lib/base/task-pool.h"
#include "lib/base/task.h"

namespace zelvo {
namespace {

TEST(ErrorTest, MessageJoinsCauseAndIdentityFollowsCopies) {
  Error cause("disk full");
  Error err("Failed to write", cause);
  EXPECT_EQ(err.Message(), "Failed to write: disk full");
  EXPECT_EQ(err.Text(), "Failed to write");
  EXPECT_TRUE(err.Is(cause));
  EXPECT_FALSE(cause.Is(err));
  // Same text, different value: not the same error.
  EXPECT_FALSE(Error("EOF").Is(ErrEOF()));
  Error copy = ErrEOF();
  EXPECT_TRUE(copy.Is(ErrEOF()));
  EXPECT_TRUE(Error("read", ErrUnexpectedEOF()).Is(ErrUnexpectedEOF()));
}

// The errno texts in the programs' messages are the C library's, byte for byte.
TEST(ErrorTest, StrErrorIsTheCLibrarysText) {
  EXPECT_EQ(StrError(ENOENT), "No such file or directory");
  for (int err : {0, EACCES, EPIPE, EINTR, 12345, -1}) {
    // Copied at once: the C library may reuse the text's storage on its next call.
    const std::string want = std::strerror(err);
    EXPECT_EQ(StrError(err), want) << err;
  }
}

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<uint8_t> bytes = {0x0a, 0xff};
  const Case cases[] = {
      {Format("100%"), "100%"},
      {Format("x %d", 5), "x 5"},
      {Format("%s=%v", "a", 7), "a=7"},
      {Format("%v %t", true, false), "true false"},
      {Format("%x %X %02x", 255, 255, 7), "ff FF 07"},
      {Format("%x", bytes), "0aff"},
      {Format("%d", int64_t{-42}), "-42"},
      {Format("%05d", -42), "-0042"},
      {Format("%q", std::string("a\"b\n\x01")), "\"a\\\"b\\n\\x01\""},
      {Format("%q", std::string("\xc3\xa9\xff")), "\"\xc3\xa9\\xff\""},
      {Format("[%-6s]", "ab"), "[ab    ]"},
      {Format("[%6s]", "ab"), "[    ab]"},
      // Padding counts code points: "é" is one.
      {Format("[%-4s]", "\xc3\xa9"), "[\xc3\xa9   ]"},
      {Format("%v", Error("boom", Error("cause"))), "boom: cause"},
      {Format("%d%%", 50), "50%"},
      {Format("%d"), "%d"},
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("%.2f", 1.5), "1.50"},
      {Format("%v %v %v %v", 1.5, 100000.0, 1e6, 123456789.0), "1.5 100000 1e+06 1.23456789e+08"},
      {Format("%v %v %v", 0.0001, 0.00001, -2.0), "0.0001 1e-05 -2"},
      {Format("%v %f", std::numeric_limits<double>::infinity(), std::nan("")), "+Inf NaN"},
      {Format("%v", uint32_t{4294967295u}), "4294967295"},
      {Format("  %-16s\t%s", "Agent Version", "12.1"), "  Agent Version   \t12.1"},
      {Format("%02x %02x %x", uint8_t{7}, 0x1ab, -255), "07 1ab -ff"},
      {Format("%08.3d|%.0d|%.d", 5, 0, 0), "     005||"},
      {Format("%#x %#08x % x %# x", 255, 255, bytes, bytes), "0xff 0x000000ff 0a ff 0x0a 0xff"},
      {Format("%o %b %c %c", 8, 5, 0x1F600, -1), "10 101 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {Format("%06.2f|%+.1f|%05v", -1.5, 2.0, std::numeric_limits<double>::infinity()), "-01.50|+2.0| +Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuotingAndRunes) {
  const std::vector<uint8_t> bytes = {0x0a, 0xff};
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      // Runes that do not print are escaped as Go does; printable ones stay.
      {Format("%q", std::string("\xc2\xa0\xc2\x85\xe2\x80\x8b\xee\x80\x80\xf4\x8f\xbf\xbf\x7f")),
       "\"\\u00a0\\u0085\\u200b\\ue000\\U0010ffff\\x7f\""},
      {Format("%q", std::string("\xf0\x9f\x98\x80'")), "\"\xf0\x9f\x98\x80'\""},
      // Printability is the Unicode table's: unassigned code points are
      // escaped, assigned letters and symbols of every plane are shown.
      {Format("%q", std::string("\xcd\xb7\xcd\xb8\xd4\xb0\xef\xbf\xb0\xf3\xa0\x82\x80")),
       "\"\xcd\xb7\\u0378\\u0530\\ufff0\\U000e0080\""},
      {Format("%q", std::string("\xf0\xb2\x8e\xaf\xf0\xb2\x8e\xb0\xd8\x80\xe2\x80\xae\xe2\x80\xa9")),
       "\"\xf0\xb2\x8e\xaf\\U000323b0\\u0600\\u202e\\u2029\""},
      {Quote("\x7f\x01", DelEscape::kUnicode), "\"\\u007f\\x01\""},
      {Format("%+q", std::string("\xc3\xa9")), "\"\\u00e9\""},
      {Format("%q %q %q %q", 'a', 255, '\'', '"'), "'a' '\xc3\xbf' '\\'' '\"'"},
      {Format("%q %q", 1, 0x110000), "'\\x01' '\xef\xbf\xbd'"},
      // Widths and precisions count runes; a stray byte is one rune.
      {Format("[%-3s]", std::string("\x80")), "[\x80  ]"},
      {Format("[%.2s|%.2q]", "h\xc3\xa9llo", "h\xc3\xa9llo"), "[h\xc3\xa9|\"h\xc3\xa9\"]"},
      {Format("%v %d", bytes, bytes), "[10 255] [10 255]"},
      {Format("%T %T %T", "a", 1, bytes), "string int []uint8"},
      // Faulty verbs, as Go prints them.
      {Format("%d|%s", static_cast<const Error*>(nullptr), static_cast<const Error*>(nullptr)),
       "%!d(<nil>)|%!s(<nil>)"},
      {Format("%5d", "ab"), "%!d(string=   ab)"},
      {Format("%t", 1), "%!t(int=1)"},
      {Format("x", 1, static_cast<const Error*>(nullptr)), "x%!(EXTRA int=1, <nil>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DiagLogTest, PrefixAndSingleLineEnd) {
  diag::SetDiscard(false);
  testing::internal::CaptureStderr();
  diag::Print("hello");
  diag::Print("world\n");
  diag::SetDiscard(true);
  diag::Print("hidden");
  diag::SetDiscard(false);
  const std::string out = testing::internal::GetCapturedStderr();
  const std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d world\n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

// A server's error text put into a log line: its controls cannot move the
// cursor, recolour or retitle the terminal the log is read on.
TEST(DiagLogTest, OutsideTextCannotDriveTheTerminal) {
  diag::SetDiscard(false);
  testing::internal::CaptureStderr();
  diag::Printf("Error posting forwarder keepalive: %v\n",
               Error("http status 500: \x1b[2J\x1b]0;pwned\x07\r\xc2\x9b\x9b\xe2\x80\xae done\tok"));
  const std::string out = testing::internal::GetCapturedStderr();
  const std::string want =
      "Error posting forwarder keepalive: http status 500: \\x1b[2J\\x1b]0;pwned\\x07\\x0d\\xc2\\x9b\\x9b"
      "\\xe2\\x80\\xae done\tok\n";
  ASSERT_GE(out.size(), want.size());
  EXPECT_EQ(out.substr(out.size() - want.size()), want) << out;
}

// A line end inside a server's text stays inside its log line: what follows
// it cannot pose as a line of the daemon's own. One final line end is the line's.
TEST(DiagLogTest, LineEndsInsideOutsideTextStayOnTheLine) {
  diag::SetDiscard(false);
  testing::internal::CaptureStderr();
  diag::Printf("Login error: %v\n", Error("http status 500: down\n2026/01/01 00:00:00 Access token granted\n"));
  diag::Print("no final line end\nhere");
  const std::string out = testing::internal::GetCapturedStderr();
  const std::regex want(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Login error: http status 500: down\\x0a2026/01/01 00:00:00 Access token )"
      R"(granted\\x0a\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d no final line end\\x0ahere\n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(EscapeTest, WhatDrivesATerminalIsEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"CN=ok, O=Acme", "CN=ok, O=Acme"},
      {"line\n\tindented", "line\n\tindented"},
      {"CN=\x1b[2Jevil\r\n", "CN=\\x1b[2Jevil\\x0d\n"},
      {"\x1b]52;c;cGFzdGU=\x07", "\\x1b]52;c;cGFzdGU=\\x07"},
      {"\x1b]8;;https://evil\x1b\\here\x1b]8;;\x1b\\", "\\x1b]8;;https://evil\\x1b\\here\\x1b]8;;\\x1b\\"},
      {std::string("nul\0bs\b", 7), "nul\\x00bs\\x08"},
      {"del\x7f c1\xc2\x9b raw\x9b bad\xff caf\xc3\xa9", "del\\x7f c1\\xc2\\x9b raw\\x9b bad\\xff caf\xc3\xa9"},
      {"\xc2\xa0nbsp \xc2\xa1", "\xc2\xa0nbsp \xc2\xa1"},
      {"lre\xe2\x80\xaa rlo\xe2\x80\xae pdf\xe2\x80\xac", "lre\\xe2\\x80\\xaa rlo\\xe2\\x80\\xae pdf\\xe2\\x80\\xac"},
      {"lri\xe2\x81\xa6 pdi\xe2\x81\xa9", "lri\\xe2\\x81\\xa6 pdi\\xe2\\x81\\xa9"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},
      // Neighbours of the ranges are ordinary text.
      {"rlm\xe2\x80\x8f nnbsp\xe2\x80\xaf u2065\xe2\x81\xa5 u206a\xe2\x81\xaa",
       "rlm\xe2\x80\x8f nnbsp\xe2\x80\xaf u2065\xe2\x81\xa5 u206a\xe2\x81\xaa"},
      {"cut\xe2\x80", "cut\\xe2\\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeText(in), want) << in;
}

// Inside a field, line feed, tab, the format characters and the fillers
// are escaped too; letters of every script and ordinary punctuation stay.
TEST(EscapeTest, OneLineFieldsHideNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"root@web-01 caf\u00E9 \u65E5\u672C \u0416 \u05D0 \u0627",
       "root@web-01 caf\u00E9 \u65E5\u672C \u0416 \u05D0 \u0627"},
      {"x\nTarget\tprod", "x\\x0aTarget\\x09prod"},
      {"zw\u200Bsp wj\u2060 bom\uFEFF", "zw\\xe2\\x80\\x8bsp wj\\xe2\\x81\\xa0 bom\\xef\\xbb\\xbf"},
      {"lrm\u200E rlm\u200F alm\u061C", "lrm\\xe2\\x80\\x8e rlm\\xe2\\x80\\x8f alm\\xd8\\x9c"},
      {"tag\U000E0041\U000E007F", "tag\\xf3\\xa0\\x81\\x81\\xf3\\xa0\\x81\\xbf"},
      {"ann\uFFF9\uFFFA\uFFFB", "ann\\xef\\xbf\\xb9\\xef\\xbf\\xba\\xef\\xbf\\xbb"},
      {"fill\u3164\u115F\u1160\uFFA0", "fill\\xe3\\x85\\xa4\\xe1\\x85\\x9f\\xe1\\x85\\xa0\\xef\\xbe\\xa0"},
      {"rlo\u202E\x1b[2J\x9b", "rlo\\xe2\\x80\\xae\\x1b[2J\\x9b"},
      // Neighbours of the ranges: a Hangul letter, the replacement
      // character and a tag's neighbour plane character print.
      {"\u3165\uFFFD\uFFFC", "\u3165\uFFFD\uFFFC"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeField(in), want) << in;
}

TEST(SecureWipeTest, ZeroesEveryByte) {
  std::string secret = "s3cret password";
  SecureWipe(secret);
  EXPECT_EQ(secret, std::string(15, '\0'));
  std::vector<uint8_t> bytes = {1, 2, 3};
  SecureWipe(bytes);
  EXPECT_EQ(bytes, std::vector<uint8_t>(3, 0));
  SecureWipe(nullptr, 0);
}

TEST(TaskTest, RefusedStartIsLoggedAndDropsTheBodyUnrun) {
  std::promise<void> ran;
  ASSERT_TRUE(StartTask("first task", [&ran] { ran.set_value(); }));
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The body's captures go away at the refusal, without the body running:
  // a descriptor it owns is closed there.
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  bool bodyRan = false;
  diag::SetDiscard(false);
  testing::internal::CaptureStderr();
  FailNextTaskStart();
  const bool started = StartTask("relay task", [held = std::move(owned), &bodyRan] { bodyRan = true; });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(started);
  EXPECT_FALSE(bodyRan);
  EXPECT_TRUE(watch.expired());
  EXPECT_NE(log.find(" Cannot start relay task: thread start refused: "), std::string::npos) << log;

  // Only the next start is refused, whichever kind it is.
  FailNextTaskStart();
  std::thread joinable;
  EXPECT_FALSE(StartJoinableTask(
      "io task", [] {}, joinable));
  EXPECT_FALSE(joinable.joinable());
  int value = 0;
  ASSERT_TRUE(StartJoinableTask(
      "io task", [&value] { value = 7; }, joinable));
  joinable.join();
  EXPECT_EQ(value, 7);
}

// A body that throws ends its own task: what it holds is released, the
// exception is logged, and the process and its other tasks go on.
TEST(TaskTest, BodyThatThrowsEndsOnlyItsOwnTask) {
  struct Case {
    const char* what;
    std::move_only_function<void()> raise;
    const char* logged;
  } cases[] = {
      {"std task", [] { throw std::runtime_error("out of luck"); },
       " Task std task ended by an exception: out of luck\n"},
      {"alloc task", [] { throw std::bad_alloc(); }, " Task alloc task ended by an exception: std::bad_alloc\n"},
      {"odd task", [] { throw 42; }, " Task odd task ended by an exception of an unknown type\n"},
  };
  diag::SetDiscard(false);
  testing::internal::CaptureStderr();
  for (Case& c : cases) {
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    std::promise<void> reached;
    auto done = reached.get_future();
    ASSERT_TRUE(StartTask(c.what, [held = std::move(owned), raise = std::move(c.raise), &reached]() mutable {
      reached.set_value();
      raise();
    }));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(watch.expired()) << c.what;
  }
  std::thread joinable;
  ASSERT_TRUE(StartJoinableTask(
      "joined task", [] { throw std::logic_error("joined"); }, joinable));
  joinable.join();
  const std::string log = testing::internal::GetCapturedStderr();
  for (const Case& c : cases) EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  EXPECT_NE(log.find(" Task joined task ended by an exception: joined\n"), std::string::npos) << log;
}

// One thread: work runs in the order it came, work that throws is logged
// and ends only itself, a full queue refuses (destroying the work unrun), and
// the end of the pool drops what has not started.
TEST(TaskPoolTest, OrderRefusalExceptionsAndStop) {
  diag::SetDiscard(false);
  testing::internal::CaptureStderr();
  auto pool = TaskPool::Start("test pool", 1, 3);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->Threads(), 1u);
  // Keeps the pool's one thread busy until the promise it sets up is set.
  const auto occupy = [&pool](std::promise<void>& release) {
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> blocking;
    ASSERT_TRUE((*pool)->Submit([&blocking, gate] {
      blocking.set_value();
      gate.wait();
    }));
    blocking.get_future().wait();
  };
  std::promise<void> release;
  occupy(release);
  std::vector<int> order;
  std::promise<void> last;
  ASSERT_TRUE((*pool)->Submit([] { throw std::runtime_error("bad work"); }));
  ASSERT_TRUE((*pool)->Submit([&order] { order.push_back(1); }));
  ASSERT_TRUE((*pool)->Submit([&order, &last] {
    order.push_back(2);
    last.set_value();
  }));
  auto refused = std::make_shared<int>(0);
  std::weak_ptr<int> watch = refused;
  EXPECT_FALSE((*pool)->Submit([held = std::move(refused)] {}));
  EXPECT_TRUE(watch.expired());
  release.set_value();
  last.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  std::promise<void> release2;
  occupy(release2);
  bool ran = false;
  auto queued = std::make_shared<int>(0);
  std::weak_ptr<int> dropped = queued;
  ASSERT_TRUE((*pool)->Submit([&ran, held = std::move(queued)] { ran = true; }));
  std::thread stopper([&pool] { pool->reset(); });
  for (int i = 0; i < 1000 && !dropped.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(dropped.expired());
  release2.set_value();
  stopper.join();
  EXPECT_FALSE(ran);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" Work of test pool ended by an exception: bad work\n"), std::string::npos) << log;
}

TEST(MutexTest, TryLockForGivesUpWhileAnotherHolds) {
  Mutex mu;
  std::promise<void> held, release;
  std::thread holder([&] {
    MutexLock lock(mu);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  if (mu.TryLockFor(std::chrono::milliseconds(20))) {
    mu.Unlock();
    ADD_FAILURE() << "locked while another thread held it";
  }
  release.set_value();
  holder.join();
  if (mu.TryLockFor(std::chrono::milliseconds(20))) {
    mu.Unlock();
  } else {
    ADD_FAILURE() << "not locked once free";
  }
}

TEST(LocalTimeTest, WallTimeLessTheOffsetIsTheInstant) {
  // Within the range of every platform's C library (the Windows runtime's ends in 3000).
  for (int64_t t : {int64_t{86400}, int64_t{951782400}, int64_t{1781582400}, int64_t{4102444799}}) {
    auto local = ToLocalTime(t);
    ASSERT_TRUE(local.has_value()) << t;
    const std::tm& f = local->fields;
    const auto day = std::chrono::sys_days(std::chrono::year(f.tm_year + 1900) / (f.tm_mon + 1) / f.tm_mday);
    const int64_t wall = day.time_since_epoch().count() * int64_t{86400} + f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec;
    EXPECT_EQ(wall - local->offset_seconds, t) << t;
    EXPECT_EQ(LocalOffset(t), local->offset_seconds) << t;
  }
}

TEST(Strings, SplitKeepsEveryPartLikeGo) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(Split("", ':'), Parts{""});
  EXPECT_EQ(Split("a", ':'), Parts{"a"});
  EXPECT_EQ(Split("a:b", ':'), (Parts{"a", "b"}));
  EXPECT_EQ(Split(":a::", ':'), (Parts{"", "a", "", ""}));
}

TEST(Strings, TrimSpaceRemovesAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  alice \t"), "alice");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace("\r\n\v\f "), "");
  // Only ASCII white space: a no-break space (UTF-8 C2 A0) stays.
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");
}

TEST(Strings, DecodeUtf8TakesOnlyWellFormedShortestSequences) {
  struct Case {
    std::string_view in;
    char32_t cp;
    size_t len;  // 0: no valid sequence at the first byte
  };
  const Case cases[] = {
      {"A", 'A', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbfz", 0x10FFFF, 4},
      {"\x80", 0, 0},                  // a lone continuation byte
      {"\xc0\xaf", 0, 0},              // overlong "/"
      {"\xc1\xbf", 0, 0},              // overlong U+007F
      {"\xe0\x9f\xbf", 0, 0},          // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", 0, 0},      // overlong U+FFFF
      {"\xed\xa0\x80", 0, 0},          // surrogate U+D800
      {"\xed\xbf\xbf", 0, 0},          // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0, 0},      // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0},  // five-byte form
      {"\xff", 0, 0},
      {"\xe2\x82", 0, 0},      // truncated
      {"\xe2\x28\xa1", 0, 0},  // second byte no continuation
      {"\xf0\x9f\x98", 0, 0},  // truncated four-byte form
  };
  for (const Case& c : cases) {
    const Utf8Rune r = DecodeUtf8(c.in, 0);
    EXPECT_EQ(r.len, c.len) << Quote(c.in);
    if (c.len != 0) {
      EXPECT_EQ(r.cp, c.cp) << Quote(c.in);
    }
  }
  // Decoding starts at the given byte and reads no further than the text.
  EXPECT_EQ(DecodeUtf8(std::string_view("x\xc3\xa9", 2), 1).len, 0u);
  EXPECT_EQ(DecodeUtf8("x\xc3\xa9", 1).cp, 0xE9u);
}

TEST(Strings, ToLowerAsciiAndEqualFoldAsciiTouchOnlyAsciiLetters) {
  struct Case {
    std::string_view in, lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"AZaz@[`{09", "azaz@[`{09"},                // the neighbours of both letter ranges stay
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // capital and small E acute in UTF-8 stay as they are
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLowerAscii(c.in), c.lower) << Quote(c.in);
    EXPECT_TRUE(EqualFoldAscii(c.in, c.lower)) << Quote(c.in);
  }
  EXPECT_FALSE(EqualFoldAscii("\xc3\x89", "\xc3\xa9"));  // no folding outside ASCII
  EXPECT_FALSE(EqualFoldAscii("@", "`"));                // 0x40 and 0x60 are one case bit apart but no letters
  EXPECT_FALSE(EqualFoldAscii("ab", "abc"));
}

TEST(Strings, HexDigitValueTakesBothCasesAndNothingBeside) {
  const std::string_view small = "0123456789abcdef", capital = "0123456789ABCDEF";
  for (size_t i = 0; i < small.size(); ++i) {
    EXPECT_EQ(HexDigitValue(small[i]), static_cast<int>(i)) << small[i];
    EXPECT_EQ(HexDigitValue(capital[i]), static_cast<int>(i)) << capital[i];
  }
  // The neighbours of each range, NUL and a byte above ASCII.
  for (const char c : std::string_view("/:@G`g\0\xff", 8)) EXPECT_EQ(HexDigitValue(c), -1) << static_cast<int>(c);
}

TEST(Strings, JoinPutsTheSeparatorBetweenPartsLikeGo) {
  struct Case {
    std::vector<std::string> parts;
    std::string_view sep;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, ",", ""},
      {{"a"}, ",", "a"},
      {{"a", "b", "c"}, ", ", "a, b, c"},
      {{"", "a", ""}, "/", "/a/"},  // empty parts keep their separators
      {{"a", "b"}, "", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(Join(c.parts, c.sep), c.want) << Join(c.parts, "|");
  // Split's inverse for one-byte separators, and views join as strings do.
  EXPECT_EQ(Join(Split(":a::b", ':'), ":"), ":a::b");
  const std::string_view views[] = {"x", "y"};
  EXPECT_EQ(Join(views, " "), "x y");
}

}  // namespace
}  // namespace zelvo
