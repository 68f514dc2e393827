/*
 * Tests the leveled log on POSIX by capturing standard error: in-process for plain error lines,
 * and in death-test children for fatal lines. LoggedWith sets SSH_LOG_LEVEL and rereads it through
 * Init. It then turns the diagnostic log on, captures what the callback writes, and afterwards
 * unsets the variable and calls Init again so later tests start at WARNING. Each expected line is
 * matched after a date-time prefix that the diagnostic log adds, since FormatLine writes none. The
 * death tests check exit status 1, the order of the fatal line against buffered output and the
 * hook, and that a closed pipe does not end the child by a signal.
 */
#include "lib/utils/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include "lib/base/diaglog.h"
#include "lib/rsyslog/rsyslog.h"

namespace zelvo::logging {
namespace {

// Date and time prefix that the diagnostic log puts before each line; tests prepend it to every
// expected line.
const char kDate[] = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// Matches a dead child's whole standard error against an ECMAScript regex.
testing::Matcher<const std::string&> StderrIs(std::string pattern) {
  // regex_match must cover the whole text, so any extra output fails the matcher; the regex is
  // compiled once, when the matcher is built.
  return testing::Truly([re = std::regex(pattern)](const std::string& s) { return std::regex_match(s, re); });
}

// Runs `log` with SSH_LOG_LEVEL as given (unset for nullopt) read afresh, and
// returns what reached standard error.
template <typename F>
std::string LoggedWith(std::optional<const char*> level, F log) {
  if (level) {
    setenv("SSH_LOG_LEVEL", *level, 1);
  } else {
    unsetenv("SSH_LOG_LEVEL");
  }
  // Init resets to WARNING before reading the variable, so an unset or unknown value never keeps
  // the previous case's level.
  Init();
  // Turned on explicitly so the capture sees the lines whatever state earlier tests left behind.
  diag::SetDiscard(false);
  testing::internal::CaptureStderr();
  log();
  std::string out = testing::internal::GetCapturedStderr();
  // Restoring the default here keeps this case's level out of the next test.
  unsetenv("SSH_LOG_LEVEL");
  Init();
  return out;
}

// Each case runs one logging call under one level and compares the text after the date prefix. The
// location appears only for the exact name DEBUG; lowercase, empty or other names fall back to the
// WARNING default, which still writes ERROR lines.
TEST(LoggingTest, ErrorLines) {
  int line = 0;
  // The line is taken on the logging call's own line.
  auto x5 = [&] { Errorf("x %d", 5), line = __LINE__; };
  // A message with no arguments keeps its percent sign as written.
  auto pct = [&] { Errorf("100%"), line = __LINE__; };
  // %v of an Error writes its message, giving "open /tmp/a: denied".
  auto error_text = [] { Errorf("open %s: %v", "/tmp/a", Error("denied")); };
  const struct {
    std::optional<const char*> level;
    std::function<void()> log;
    std::function<std::string()> want;  // after the date
  } cases[] = {
      {std::nullopt, x5, [] { return "[ERROR] x 5\n"; }},
      {"DEBUG", x5, [&] { return "[ERROR] logging_posix_test.cpp:" + std::to_string(line) + " x 5\n"; }},
      {"debug", x5, [] { return "[ERROR] x 5\n"; }},
      {"ERROR", x5, [] { return "[ERROR] x 5\n"; }},
      {"INFO", x5, [] { return "[ERROR] x 5\n"; }},
      {"", x5, [] { return "[ERROR] x 5\n"; }},
      {std::nullopt, pct, [] { return "[ERROR] 100%\n"; }},
      {"DEBUG", pct, [&] { return "[ERROR] logging_posix_test.cpp:" + std::to_string(line) + " 100%\n"; }},
      {std::nullopt, error_text, [] { return "[ERROR] open /tmp/a: denied\n"; }},
  };
  for (const auto& c : cases) {
    const std::string out = LoggedWith(c.level, c.log);
    const std::string want = c.want();
    const std::string label = c.level ? *c.level : "<unset>";
    // The output must be longer than the wanted tail, so the date prefix is non-empty and the size
    // subtraction below cannot wrap.
    ASSERT_GT(out.size(), want.size()) << label << ": " << out;
    // Whatever comes before the wanted tail must be exactly the date prefix.
    EXPECT_TRUE(std::regex_match(out.substr(0, out.size() - want.size()), std::regex(kDate))) << label << ": " << out;
    EXPECT_EQ(out.substr(out.size() - want.size()), want) << label;
  }
}

// In the child, Errorf is silent once error lines are off, yet Fatalf still writes its line, so
// standard error holds the fatal line alone.
TEST(LoggingDeathTest, ErrorLinesTurnedOffLeaveFatalLines) {
  EXPECT_EXIT(
      {
        diag::SetDiscard(false);
        SetErrorLinesWritten(false);
        Errorf("not shown");
        Fatalf("shown %d", 1);
      },
      testing::ExitedWithCode(1), StderrIs(std::string(kDate) + R"(\[FATAL\] shown 1\n)"));
}

// Each case first sets ERROR, so a name that is not taken reads back as ERROR. Only the four exact
// upper-case names change the level; other case, a trailing space, empty text and unknown names do
// not.
TEST(LoggingTest, SetLoggingLevelTakesOnlyExactNames) {
  const struct {
    const char* name;
    Level want;
  } cases[] = {
      {"DEBUG", Level::kDebug},  {"INFO", Level::kInfo},   {"WARNING", Level::kWarning},
      {"ERROR", Level::kError},  {"debug", Level::kError}, {"Debug", Level::kError},
      {"DEBUG ", Level::kError}, {"", Level::kError},      {"TRACE", Level::kError},
  };
  for (const auto& c : cases) {
    SetLoggingLevel("ERROR");
    SetLoggingLevel(c.name);
    EXPECT_EQ(GetLoggingLevel(), c.want) << '"' << c.name << '"';
  }
  // Puts back the level read from the environment.
  Init();
}

// The child's exit code carries the check: 7 when the level read at start-up is the wanted one, 8
// otherwise. Lowercase debug is not taken, so the child stays at WARNING.
TEST(LoggingTest, LevelIsReadAtStartUp) {
  // A threadsafe death test runs the binary afresh, so its start-up reads the
  // environment the parent set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("SSH_LOG_LEVEL", "DEBUG", 1);
  EXPECT_EXIT(_exit(GetLoggingLevel() == Level::kDebug ? 7 : 8), testing::ExitedWithCode(7), "");
  setenv("SSH_LOG_LEVEL", "debug", 1);
  EXPECT_EXIT(_exit(GetLoggingLevel() == Level::kWarning ? 7 : 8), testing::ExitedWithCode(7), "");
  unsetenv("SSH_LOG_LEVEL");
  // Back to the forked style for the death tests that follow; a forked child keeps the parent's
  // level instead of reading it again.
  GTEST_FLAG_SET(death_test_style, "fast");
}

// The fatal line is the whole of standard error and the status is 1; with the diagnostic log
// discarded, the child still exits with 1 but writes nothing.
TEST(LoggingDeathTest, FatalfEndsWithStatusOne) {
  EXPECT_EXIT(Fatalf("bad %s", "thing"), testing::ExitedWithCode(1),
              StderrIs(std::string(kDate) + R"(\[FATAL\] bad thing\n)"));
  // Also when the diagnostic log is discarded: nothing is written.
  EXPECT_EXIT(
      {
        diag::SetDiscard(true);
        Fatalf("quiet");
      },
      testing::ExitedWithCode(1), StderrIs(""));
}

// Exit flushes stdio after the fatal line, so text printed without a newline follows that line.
// When standard output is a pipe with its read end closed, that flush fails with an error because
// Exit blocked SIGPIPE first; the status is still 1 and "lost" never appears.
TEST(LoggingDeathTest, FatalfKeepsBufferedOutput) {
  // Standard output is pointed at standard error so both streams land in the one captured text.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        std::printf("printed before");
        Fatalf("stop");
      },
      testing::ExitedWithCode(1), StderrIs(std::string(kDate) + R"(\[FATAL\] stop\nprinted before)"));
  // Output to a pipe nobody reads any more: still status 1, not SIGPIPE.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) _exit(9);
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        std::printf("lost");
        Fatalf("stop");
      },
      testing::ExitedWithCode(1), StderrIs(std::string(kDate) + R"(\[FATAL\] stop\n)"));
}

// The hook writes straight to the descriptor, so its text shows that it ran after the fatal line
// and before the process ended.
TEST(LoggingDeathTest, PreExitHookRunsAfterTheLine) {
  EXPECT_EXIT(
      {
        SetPreExitHook([] { (void)!::write(STDERR_FILENO, "hook ran\n", 9); });
        Fatalf("stop");
      },
      testing::ExitedWithCode(1), StderrIs(std::string(kDate) + R"(\[FATAL\] stop\nhook ran\n)"));
}

// Event writer that records only the messages passed to Err; every other level and every raw write
// is accepted and dropped.
class RecordingWriter : public rsyslog::Writer {
 public:
  std::vector<std::string> errs;
  Status Alert(std::string_view) override { return {}; }
  Status Close() override { return {}; }
  Status Crit(std::string_view) override { return {}; }
  Status Debug(std::string_view) override { return {}; }
  Status Emerg(std::string_view) override { return {}; }
  Status Err(std::string_view m) override {
    errs.emplace_back(m);
    return {};
  }
  Status Info(std::string_view) override { return {}; }
  Status Notice(std::string_view) override { return {}; }
  Status Warning(std::string_view) override { return {}; }
  Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
};

// With the diagnostic log discarded, Errorf still reaches the event writer. While the service name
// is empty, the recorded text is one space followed by the formatted line. Once the writer is
// reset, nothing more is recorded.
TEST(LoggingTest, EventWriterGetsServiceNameAndLine) {
  EXPECT_EQ(GetServiceName(), "");
  EXPECT_TRUE(rsyslog::GetShouldWeLogToStdout());
  auto writer = std::make_shared<RecordingWriter>();
  rsyslog::SetWriter(writer);
  // Keeps standard error quiet; the event path does not depend on the diagnostic log.
  diag::SetDiscard(true);
  Errorf("x %d", 5);
  diag::SetDiscard(false);
  rsyslog::SetWriter(nullptr);
  Errorf("not recorded");
  EXPECT_EQ(writer->errs, (std::vector<std::string>{" [ERROR] x 5\n"}));
}

// Four threads each log 100 long lines, and every captured line must come out whole, so lines from
// different threads never cut into one another.
TEST(LoggingTest, LinesFromThreadsDoNotInterleave) {
  const std::string out = LoggedWith(std::nullopt, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 100; ++i)
          Errorf("thread %d line %d %s", t, i, std::string(200, static_cast<char>('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  });
  // The back-reference \2{199} after the first letter requires 200 copies of one letter, so a line
  // mixing two threads' letters fails.
  const std::regex line(std::string(kDate) + R"(\[ERROR\] thread (\d) line \d+ ([a-d])\2{199}\n)");
  size_t count = 0;
  for (size_t pos = 0; pos < out.size(); ++count) {
    const size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(pos, end + 1 - pos), line)) << out.substr(pos, end + 1 - pos);
    pos = end + 1;
  }
  // 4 threads times 100 lines gives 400.
  EXPECT_EQ(count, 400u);
}

}  // namespace
}  // namespace zelvo::logging
