// LogWriter's per-thread buffers under load: a flood from many threads,
// steady and short-lived, through the host's writing thread into a file
// loses no line and keeps each thread's order and the time-stamp order; a
// full buffer makes its writer wait for the take, or, with the output
// stalled, drop and count; buffers outlive their threads and their writers.
#include "moduleserver/diagnostics/logwriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/ops/logsink.h"
#include "host/ops/logwritingthread.h"
#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/diagnostics/logger.h"
#include "support/logcapture.h"
#include "support/process.h"

namespace ovra::moduleserverlib {
namespace {

using std::chrono::milliseconds;

constexpr size_t kStampLength = 23;  // "YYYY-MM-DD HH:MM:SS.mmm"
// Long enough that a wait for room never runs out while the take runs.
constexpr milliseconds kPatient(10 * 60 * 1000);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each line "KEY INDEX" after its stamp: every key's indices run from 0 up
// without a gap, and the stamps never go back over the whole text.
void ExpectWholeAndInOrder(const std::vector<std::string>& lines,
                           const std::map<std::string, int>& expected) {
  std::map<std::string, int> next;
  std::string previousStamp;
  for (const std::string& line : lines) {
    ASSERT_TRUE(testing::HasTimestampPrefix(line)) << line;
    const std::string stamp = line.substr(0, kStampLength);
    ASSERT_LE(previousStamp, stamp) << line;
    previousStamp = stamp;
    std::istringstream fields(line.substr(kStampLength + 1));
    std::string key;
    int index = -1;
    ASSERT_TRUE(fields >> key >> index) << line;
    ASSERT_EQ(index, next[key]++) << line;
  }
  EXPECT_EQ(next, expected);
}

class LogFloodTest : public ::testing::Test {
 protected:
  ~LogFloodTest() override { std::filesystem::remove_all(directory); }

  const std::string directory = testing::MakeTempDirectory();
  const std::string path = directory + "/flood.log";
};

// Small buffers, so that the writers keep filling them and waiting for the
// writing thread, while short-lived threads come and go beside them.
TEST_F(LogFloodTest, EveryLineArrivesInThreadAndStampOrder) {
  constexpr int kSteady = 16;
  constexpr int kSteadyLines = 3000;
  constexpr int kShortLived = 300;
  constexpr int kShortLines = 5;
  auto writer = std::make_shared<LogWriter>(4096, kPatient);
  auto sink = std::make_shared<host::LogSink>(path);
  host::LogWritingThread writing(writer, sink);
  const Logger logger(7, writer);

  std::map<std::string, int> expected;
  std::vector<std::thread> threads;
  for (int t = 0; t < kSteady; ++t) {
    const std::string key = "steady" + std::to_string(t);
    expected[key] = kSteadyLines;
    threads.emplace_back([&logger, key] {
      for (int i = 0; i < kSteadyLines; ++i) logger.Log(7, key + " " + std::to_string(i));
    });
  }
  for (int t = 0; t < kShortLived; ++t) expected["short" + std::to_string(t)] = kShortLines;
  threads.emplace_back([&logger] {
    for (int t = 0; t < kShortLived; ++t) {
      std::thread([&logger, key = "short" + std::to_string(t)] {
        for (int i = 0; i < kShortLines; ++i) logger.Log(7, key + " " + std::to_string(i));
      }).join();
    }
  });
  for (std::thread& thread : threads) thread.join();
  writing.Stop();

  const std::vector<std::string> lines = Lines(testing::ReadFile(path));
  ExpectWholeAndInOrder(lines, expected);
  EXPECT_EQ(sink->LinesWritten(), lines.size());
  EXPECT_EQ(sink->LostLines(), 0);
}

// The sink counts the lines of the file, not the records: one with an error
// list takes several.
TEST_F(LogFloodTest, WrittenLinesCountEachLineOfARecord) {
  auto writer = std::make_shared<LogWriter>();
  auto sink = std::make_shared<host::LogSink>(path);
  host::LogWritingThread writing(writer, sink);
  const Logger logger(7, writer);
  logger.Log(7, "one line");
  logger.LogErrors(7, "with errors",
                   Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT).GetErrors());
  writing.Stop();
  EXPECT_EQ(sink->LinesWritten(), Lines(testing::ReadFile(path)).size());
  EXPECT_GT(sink->LinesWritten(), 3u);
}

TEST(LogWriterFull, WriterWaitsForTheTakeAndLosesNothing) {
  constexpr int kLines = 400;
  LogWriter writer(1024, kPatient);
  std::thread writing([&writer] {
    for (int i = 0; i < kLines; ++i) writer.Write("w " + std::to_string(i), Severity::DEBUG_);
  });
  std::vector<std::string> lines;
  while (lines.size() < static_cast<size_t>(kLines)) {
    for (std::string& line : writer.Take()) lines.push_back(std::move(line));
    std::this_thread::yield();
  }
  writing.join();
  ExpectWholeAndInOrder(lines, {{"w", kLines}});
  EXPECT_EQ(writer.TakeDropped(), 0u);
}

// No take runs, as when the writing thread hangs in a write: the buffer
// keeps what fits, drops the rest with a count, and keeps lines again once
// taken.
TEST(LogWriterFull, StalledOutputDropsAndCountsWithinTheBound) {
  constexpr size_t kBytes = 1024;
  constexpr int kLines = 100;
  LogWriter writer(kBytes, milliseconds(0));
  const std::string padding(80, 'x');
  for (int i = 0; i < kLines; ++i)
    writer.Write("s " + std::to_string(i) + " " + padding, Severity::DEBUG_);

  const auto kept = writer.Take();
  const uint64_t dropped = writer.TakeDropped();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.size() + dropped, static_cast<size_t>(kLines));
  EXPECT_LE(kept.size() * padding.size(), kBytes + padding.size());
  ExpectWholeAndInOrder({kept.begin(), kept.end()}, {{"s", static_cast<int>(kept.size())}});

  writer.Write("after the take", Severity::DEBUG_);
  const auto after = writer.Take();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].substr(kStampLength + 1), "after the take");
  EXPECT_EQ(writer.TakeDropped(), 0u);
}

// Logs from its destructor, which runs after the thread's log buffers are gone
// when it was made before the thread's first line.
struct LogsAtThreadExit {
  LogWriter* writer = nullptr;
  ~LogsAtThreadExit() {
    if (writer) writer->Write("x 1", Severity::DEBUG_);
  }
};

TEST(LogWriterThreads, LinesOfEndedThreadsAndOfThreadEndsArrive) {
  LogWriter writer;
  std::thread([&writer] {
    thread_local LogsAtThreadExit atExit;
    atExit.writer = &writer;
    writer.Write("x 0", Severity::DEBUG_);
  }).join();
  const auto lines = writer.Take();
  ExpectWholeAndInOrder({lines.begin(), lines.end()}, {{"x", 2}});
}

// A thread's buffer belongs to its writer, not to the writer's address: a
// new writer where an old one was gets a buffer of its own.
TEST(LogWriterThreads, ANewWriterAfterAnOldOneGetsItsOwnBuffer) {
  for (int round = 0; round < 3; ++round) {
    auto writer = std::make_unique<LogWriter>();
    writer->Write("r " + std::to_string(round), Severity::DEBUG_);
    const auto lines = writer->Take();
    ASSERT_EQ(lines.size(), 1u) << round;
    EXPECT_EQ(lines[0].substr(kStampLength + 1), "r " + std::to_string(round));
    writer->Write("left behind", Severity::DEBUG_);  // never taken: freed with the writer
  }
}

// The system clock as a test sets it; the order clock stays the real one.
std::atomic<int64_t> testUtc{0};
int64_t TestUtc() { return testUtc.load(); }

// A clock stepped back: later lines show the time as it is now, and still
// come out in the order they were written, also across threads.
TEST(LogWriterClock, AfterABackwardStepLinesShowTheCurrentTimeInWriteOrder) {
  constexpr int64_t kSecond = 1000000000;
  const int64_t noon = int64_t{1767441600} * kSecond;  // 2026-01-03 12:00:00 UTC
  LogWriter writer(LogWriter::kThreadBytes, LogWriter::kFullWait, LogClock{TestUtc, OrderNow});
  testUtc = noon + 5 * kSecond;
  writer.Write("before the step", Severity::DEBUG_);
  testUtc = noon;
  std::thread([&] { writer.Write("after the step, other thread", Severity::DEBUG_); }).join();
  writer.Write("after the step", Severity::DEBUG_);
  testUtc = noon + kSecond;
  writer.Write("a second on", Severity::DEBUG_);
  // Lines whose readings cross by a little (of threads writing at nearly one
  // instant) show the later time.
  testUtc = noon + kSecond - kSecond / 20;
  writer.Write("crossing by 50 ms", Severity::DEBUG_);
  EXPECT_EQ(writer.Take(),
            (std::deque<std::string>{"2026-01-03 12:00:05.000 before the step",
                                     "2026-01-03 12:00:00.000 after the step, other thread",
                                     "2026-01-03 12:00:00.000 after the step",
                                     "2026-01-03 12:00:01.000 a second on",
                                     "2026-01-03 12:00:01.000 crossing by 50 ms"}));
}

// For the journal every line of a record leads with the record's priority,
// so that a multi-line record is filed at its level whole.
TEST(LogWriterJournal, EveryLineOfARecordLeadsWithItsPriority) {
  auto writer = std::make_shared<LogWriter>(LogWriter::kThreadBytes, LogWriter::kFullWait,
                                            LogClock{}, LineFormat::kJournal);
  Logger logger(7, writer);
  logger.Log(Severity::WARNING_, "one line");
  logger.LogErrors(Severity::ERROR_, "zel exception",
                   {Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT).GetErrors()});
  logger.Log(-1, "beyond the scale");
  const std::vector<std::string> lines = Lines(writer->TakeText());
  ASSERT_EQ(lines.size(), 6u);
  const std::string indent(28, ' ');
  EXPECT_EQ(lines[0].substr(0, 3), "<4>");
  EXPECT_EQ(lines[0].substr(3 + kStampLength), " one line");
  EXPECT_EQ(lines[1].substr(0, 3), "<3>");
  EXPECT_EQ(lines[1].substr(3 + kStampLength), " zel exception");
  EXPECT_EQ(lines[2], "<3>" + indent + "Severity = ERROR_(3)");
  EXPECT_EQ(lines[3], "<3>" + indent + "Code = TIMEOUT(34)");
  EXPECT_EQ(lines[4], "");  // the record's own last line feed
  EXPECT_EQ(lines[5].substr(0, 3), "<0>") << "a severity beyond the scale files at its end";
}

}  // namespace
}  // namespace ovra::moduleserverlib
