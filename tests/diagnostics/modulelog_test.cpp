// ModuleLog: dropping before Initialize, the first Initialize winning, the
// console echo, the thread prefix. ModuleLog is one per process, so every
// test starts from the same lifecycle, run once on first use whatever test
// comes first.
#include "moduleserver/diagnostics/modulelog.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/logcapture.h"

namespace ovra::moduleserverlib {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::CapturedLog;
using Records = std::vector<std::string>;

// Keeps what was seen at each step of the one start-up, since a first Initialize cannot be
// repeated in the same process. Tests compare these snapshots instead of running the steps again.
struct Lifecycle {
  bool loggerBeforeInitialize = true;
  std::string consoleBeforeInitialize;
  std::string consoleFirstInitialize;
  Records recordsAfterFirstInitialize;
  std::string consoleLaterInitialize;
  // The first log passes up to INFORMATION_ and drops texts with "SECRET".
  CapturedLog first{Severity::INFORMATION_, {"SECRET"}};
  CapturedLog later;
};

// The static's initializer runs the steps once, on the first call, and later calls return the same
// object. It is never deleted, so both captured logs last until the process ends.
Lifecycle& Started() {
  static Lifecycle* lifecycle = [] {
    auto* run = new Lifecycle;
    ModuleLog& log = ModuleLog::Instance();
    // Has to be read before the first Initialize below, after which a logger is set.
    run->loggerBeforeInitialize = log.GetLogger() != nullptr;
    CaptureStdout();
    log.Log(Severity::ERROR_, "before initialize");
    run->consoleBeforeInitialize = GetCapturedStdout();

    CaptureStdout();
    log.Initialize(run->first.GetLogger(), true);
    run->consoleFirstInitialize = GetCapturedStdout();
    // Taken right after Initialize, so it would show a line held back from before or the console
    // announcement entering the log.
    run->recordsAfterFirstInitialize = run->first.Take();

    CaptureStdout();
    log.Initialize(run->later.GetLogger(), true);
    // Asks for the console off, to show that a later call cannot change the switch either.
    log.Initialize(run->later.GetLogger(), false);
    run->consoleLaterInitialize = GetCapturedStdout();
    return run;
  }();
  return *lifecycle;
}

// Logs `text` and returns what reached standard output.
std::string LogAndCapture(int severity, const std::string& text) {
  // Only one capture of standard output can be active at a time, so each must be ended before the
  // next begins, also across threads.
  CaptureStdout();
  ModuleLog::Instance().Log(severity, text);
  return GetCapturedStdout();
}

// Finds the calling thread's prefix as whatever the console shows before "probe". DEBUG_ is above
// the first log's level, so the probe leaves no record there, but the console echo must be on.
std::string OwnPrefix() {
  const std::string console = LogAndCapture(Severity::DEBUG_, "probe");
  return console.substr(0, console.find("probe"));
}

class ModuleLogTest : public ::testing::Test {
 protected:
  // Both logs are shared by all tests here, so records left by an earlier one are thrown away
  // first.
  void SetUp() override {
    Started().first.Take();
    Started().later.Take();
  }
  Lifecycle& run = Started();
};

TEST_F(ModuleLogTest, LineBeforeInitializeIsDroppedSilently) {
  EXPECT_FALSE(run.loggerBeforeInitialize);
  EXPECT_EQ(run.consoleBeforeInitialize, "");
  EXPECT_TRUE(run.recordsAfterFirstInitialize.empty());
}

// The announcement is exact: no thread prefix and no line feed. Later calls print nothing and
// leave the first logger in place.
TEST_F(ModuleLogTest, FirstInitializeWinsAndAnnouncesTheConsoleOnce) {
  EXPECT_EQ(run.consoleFirstInitialize, "logging to console");
  EXPECT_EQ(run.consoleLaterInitialize, "");
  EXPECT_EQ(ModuleLog::Instance().GetLogger(), run.first.GetLogger());

  // The first switch stays on although a later call asked for off.
  EXPECT_NE(LogAndCapture(Severity::ERROR_, "still echoed"), "");
  EXPECT_EQ(run.first.Take().size(), 1u);
  EXPECT_TRUE(run.later.Take().empty());
}

TEST_F(ModuleLogTest, LineCarriesTheThreadPrefixOnConsoleAndInLog) {
  const std::string console = LogAndCapture(Severity::ERROR_, "Registered 10.0.0.5:9090");
  const Records records = run.first.Take();
  ASSERT_EQ(records.size(), 1u);
  // The console line is the log record plus a line feed; the record itself carries none.
  EXPECT_EQ(console, records[0] + "\n");
  const std::regex form(R"(\[[0-9a-f]+\] Registered 10\.0\.0\.5:9090)");
  EXPECT_TRUE(std::regex_match(records[0], form)) << records[0];
  EXPECT_EQ(OwnPrefix(), OwnPrefix());
}

TEST_F(ModuleLogTest, ThreadsHaveDistinctPrefixes) {
  std::string other;
  std::thread thread([&] { other = OwnPrefix(); });
  // The join comes before this thread's own probe, so the two captures do not overlap and other is
  // complete when read.
  thread.join();
  const std::string own = OwnPrefix();
  EXPECT_NE(other, own);
  EXPECT_TRUE(std::regex_match(other, std::regex(R"(\[[0-9a-f]+\] )"))) << other;
}

// The console echo comes before the logger's level and filters.
TEST_F(ModuleLogTest, ConsoleEchoesWhatTheLoggerDrops) {
  // The first line fails the logger's level, the second its "SECRET" filter, yet both must reach
  // the console.
  const std::string debug = LogAndCapture(Severity::DEBUG_, "debug detail");
  const std::string secret = LogAndCapture(Severity::ERROR_, "a SECRET b");
  EXPECT_NE(debug.find("] debug detail\n"), std::string::npos) << debug;
  EXPECT_NE(secret.find("] a SECRET b\n"), std::string::npos) << secret;
  EXPECT_TRUE(run.first.Take().empty());
}

TEST_F(ModuleLogTest, EmptyTextWritesNothingAnywhere) {
  EXPECT_EQ(LogAndCapture(Severity::EMERGENCY_, ""), "");
  EXPECT_TRUE(run.first.Take().empty());
}

TEST_F(ModuleLogTest, ConcurrentLinesArriveWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Keeps the 1600 echoed lines out of the test's output; the captured text is discarded and only
  // the log records are checked.
  CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        ModuleLog::Instance().Log(Severity::ERROR_, "t" + std::to_string(t) + " i" + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  GetCapturedStdout();

  const Records records = run.first.Take();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kLines));
  // regex_match must cover the whole record, so two lines run together or a cut one fail.
  const std::regex form(R"(\[[0-9a-f]+\] t\d+ i\d+)");
  std::set<std::string> distinct;
  for (const std::string& record : records) {
    EXPECT_TRUE(std::regex_match(record, form)) << record;
    // Without the prefix each text is unique by thread and index, so a set as large as the record
    // list means no line came twice; with the count of 8 times 200, none is missing.
    distinct.insert(record.substr(record.find("] ") + 2));
  }
  EXPECT_EQ(distinct.size(), records.size());
}

}  // namespace
}  // namespace ovra::moduleserverlib
