// Logger (level, filters, the error-list form) and LogWriter (time stamps,
// queue order, waking the writing thread).
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/diagnostics/logwriter.h"
#include "support/logcapture.h"

namespace ovra::moduleserverlib {
namespace {

using testing::CapturedLog;
using Records = std::vector<std::string>;

// Lower numbers are more severe, and a severity passes when it is not above the level. ERROR_ is
// 3, so 3 still passes and 4 is dropped. There is no lower bound: -1 passes like the most severe.
TEST(LoggerLevel, PassesSeveritiesUpToTheLevel) {
  CapturedLog log(Severity::ERROR_);
  for (int severity : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 9}) {
    log.GetLogger()->Log(severity, "at " + std::to_string(severity));
  }
  EXPECT_EQ(log.Take(), (Records{"at -1", "at 0", "at 1", "at 2", "at 3"}));
}

// The level lets EMERGENCY_ through and no filter is set, so only the empty text can stop these
// calls. For LogErrors an empty message drops the whole record, even with a non-empty error list.
TEST(LoggerLevel, EmptyTextIsNeverWritten) {
  CapturedLog log(Severity::DEBUG_);
  log.GetLogger()->Log(Severity::EMERGENCY_, "");
  log.GetLogger()->LogErrors(Severity::EMERGENCY_, "",
                             Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT).GetErrors());
  EXPECT_TRUE(log.Take().empty());
}

// An entry matches anywhere in the text, inside words too, and by exact case: "secretive" is
// dropped for "secret", while "SECRET" and "Pin g" pass.
TEST(LoggerFilters, DropTextsContainingAnyEntry) {
  CapturedLog log(Severity::DEBUG_, {"secret", "Ping"});
  const Records texts = {"a secret here", "secretive", "SECRET is case-sensitive",
                         "WatchdogInterface::Ping", "Pin g", "plain"};
  for (const std::string& text : texts) log.GetLogger()->Log(Severity::ERROR_, text);
  EXPECT_EQ(log.Take(), (Records{"SECRET is case-sensitive", "Pin g", "plain"}));
  EXPECT_TRUE(log.GetLogger()->IsFiltered("xPingx"));
  EXPECT_FALSE(log.GetLogger()->IsFiltered("ping"));
}

// Every text contains the empty string, so one empty entry matches all of them, the empty text
// included, whatever the other entries are.
TEST(LoggerFilters, EmptyEntryBlocksEverything) {
  CapturedLog log(Severity::DEBUG_, {"never", ""});
  log.GetLogger()->Log(Severity::EMERGENCY_, "anything");
  log.GetLogger()->LogErrors(Severity::EMERGENCY_, "message",
                             Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT).GetErrors());
  EXPECT_TRUE(log.Take().empty());
  EXPECT_TRUE(log.GetLogger()->IsFiltered(""));
}

TEST(LoggerWriter, MissingWriterDropsSilently) {
  const Logger logger(Severity::DEBUG_, nullptr);
  EXPECT_NO_THROW(logger.Log(Severity::ERROR_, "nowhere"));
  EXPECT_NO_THROW(logger.LogErrors(Severity::ERROR_, "nowhere", {}));
}

// Builds a list of two errors by joining the lists of two exceptions. The first has named codes
// and two name-value pairs; the second has none.
ErrorList TwoErrors() {
  ErrorList errors =
      Exception(Severity::ERROR_, ServerErrorCodes::COMMUNICATION_ERROR,
                {ErrorValue(), ErrorValue()})
          .GetErrors();
  errors[0].values[0].name = "ErrorMessage";
  errors[0].values[0].value = "refused";
  errors[0].values[1].name = "Host";
  errors[0].values[1].value = "h";
  // The numbers 9 and 180 are cast in because they have no name to print; the log then shows the
  // bare number, "Severity = 9" instead of the "ERROR_(3)" form.
  const ErrorList second =
      Exception(static_cast<Severity::type>(9), static_cast<ServerErrorCodes::type>(180))
          .GetErrors();
  errors.insert(errors.end(), second.begin(), second.end());
  return errors;
}

// The whole list becomes a single record, so Take returns one string with line feeds inside. The
// first error is indented by 28 blanks and the next by four more, 32.
TEST(LoggerErrors, OneRecordWithDeeperIndentPerError) {
  CapturedLog log(Severity::DEBUG_);
  log.GetLogger()->LogErrors(Severity::ERROR_, "zel exception", TwoErrors());
  const std::string first(28, ' ');
  const std::string second(32, ' ');
  EXPECT_EQ(log.Take(), Records{"zel exception\n" +
                                first + "Severity = ERROR_(3)\n" +
                                first + "Code = COMMUNICATION_ERROR(62)\n" +
                                first + "ErrorMessage = refused\n" +
                                first + "Host = h\n" +
                                second + "Severity = 9\n" +
                                second + "Code = 180\n"});
}

// The filter word in an error's value does not stop "shown", but the same word in the message
// stops the record. An empty list still logs the message, followed by its line feed.
TEST(LoggerErrors, LevelAndFiltersApplyToTheMessageOnly) {
  CapturedLog log(Severity::WARNING_, {"hidden"});
  ErrorList errors = TwoErrors();
  errors[0].values[0].value = "hidden value";
  log.GetLogger()->LogErrors(Severity::NOTICE_, "too low", errors);
  log.GetLogger()->LogErrors(Severity::ERROR_, "hidden message", errors);
  log.GetLogger()->LogErrors(Severity::ERROR_, "shown", errors);
  log.GetLogger()->LogErrors(Severity::ERROR_, "no errors", {});
  const Records records = log.Take();
  ASSERT_EQ(records.size(), 2u);
  // rfind from position 0 can match only at the start, so this checks that the record begins with
  // the message.
  EXPECT_EQ(records[0].rfind("shown\n", 0), 0u);
  EXPECT_NE(records[0].find("ErrorMessage = hidden value\n"), std::string::npos);
  EXPECT_EQ(records[1], "no errors\n");
}

struct Stamp {
  long long seconds;  // since the epoch, read as UTC
  int milliseconds;
};

bool ParseStamp(const std::string& text, Stamp& stamp) {
  tm fields{};
  int milliseconds = 0;
  char end = 0;
  // The final %c catches trailing text: a clean stamp converts seven fields, while one more
  // character after the milliseconds makes it eight and the parse fails.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d%c", &fields.tm_year, &fields.tm_mon,
                  &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &milliseconds,
                  &end) != 7) {
    return false;
  }
  // tm counts years from 1900 and months from 0, so 2026-01 has to become 126 and 0 before timegm
  // reads the fields as UTC, whatever TZ says.
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  stamp = {static_cast<long long>(timegm(&fields)), milliseconds};
  return true;
}

// Integer division cuts the nanoseconds down, 1999999 to 1 ms. The bounds have to be truncated
// like the stamp, or a correct stamp could fall outside them.
long long NowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A time zone far from UTC for the length of a test.
class AwayFromUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved = old;
    // In the POSIX form the sign is reversed: this zone is five and a half hours ahead of UTC. A
    // stamp in local time would miss the test's bounds by that much. tzset makes the C library
    // take up the change.
    setenv("TZ", "XYZ-5:30", 1);
    tzset();
  }
  void TearDown() override {
    if (saved.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved;
};

// Each stamp is held between two clock readings taken just before and after it, so it may equal
// either one but not lie outside them.
TEST_F(AwayFromUtc, TimestampIsUtcWithTruncatedMilliseconds) {
  // Rounding would now and then give a stamp past the clock read after it;
  // enough samples make that near certain to show.
  for (int sample = 0; sample < 2000; ++sample) {
    const long long before = NowMilliseconds();
    const std::string text = LogWriter::Timestamp();
    const long long after = NowMilliseconds();
    ASSERT_EQ(text.size(), 23u) << text;
    // Timestamp returns the bare 23 characters; the blank that parts stamp and text in a log line
    // is added here for the check.
    ASSERT_TRUE(testing::HasTimestampPrefix(text + " ")) << text;
    Stamp stamp{};
    ASSERT_TRUE(ParseStamp(text, stamp)) << text;
    const long long stamped = stamp.seconds * 1000 + stamp.milliseconds;
    ASSERT_LE(before, stamped) << text;
    ASSERT_LE(stamped, after) << text;
  }
}

TEST(LogWriterQueue, StampsEachLineAndKeepsWriteOrder) {
  LogWriter writer;
  for (int i = 0; i < 500; ++i) writer.Write("line " + std::to_string(i), Severity::DEBUG_);
  const auto lines = writer.Take();
  ASSERT_EQ(lines.size(), 500u);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(testing::HasTimestampPrefix(lines[i])) << lines[i];
    // The text starts at offset 24: 23 characters of stamp and one blank.
    EXPECT_EQ(lines[i].substr(24), "line " + std::to_string(i));
  }
  EXPECT_TRUE(writer.Take().empty());
}

// Stamping happens under the queue lock, so even with many writers the queue
// is in time-stamp order and each writer's lines keep their order.
TEST(LogWriterQueue, ConcurrentWritersEnterInStampOrder) {
  LogWriter writer;
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run; the writer is shared by reference and outlives them through the joins.
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i)
        writer.Write(std::to_string(t) + " " + std::to_string(i), Severity::DEBUG_);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const auto lines = writer.Take();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // Holds for each thread the index its next line must have, so a lost, doubled or swapped line
  // shows up as a mismatch.
  std::vector<int> next(kThreads, 0);
  std::string previousStamp;
  for (const std::string& line : lines) {
    const std::string stamp = line.substr(0, 23);
    // Stamps have a fixed width with the largest unit first, so comparing them as strings compares
    // times. Equal stamps are allowed, as many lines fall in one millisecond.
    EXPECT_LE(previousStamp, stamp);
    previousStamp = stamp;
    int thread = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 24, "%d %d", &thread, &index), 2) << line;
    // Must stop the test before next is indexed with a number read from the line.
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    EXPECT_EQ(index, next[thread]++) << line;
  }
}

TEST(LogWriterWait, WakesTheWaitingReader) {
  LogWriter writer;
  // With nothing queued the wait runs out and gives an empty result instead of blocking on.
  EXPECT_TRUE(writer.WaitAndTake(std::chrono::milliseconds(1)).empty());

  std::deque<std::string> taken;
  std::thread reader([&] {
    // A wait may end before the line is written, so the reader tries again. The limit of 100 waits
    // of 100 ms ends the test after about ten seconds if the line never comes.
    for (int attempt = 0; attempt < 100 && taken.empty(); ++attempt) {
      taken = writer.WaitAndTake(std::chrono::milliseconds(100));
    }
  });
  writer.Write("wake up", Severity::DEBUG_);
  // After the join the reader no longer touches taken, so it can be read without a lock.
  reader.join();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].substr(24), "wake up");

  // This line is queued before the wait begins, so the reader must find it without relying on a
  // later write to wake it.
  writer.Write("already there", Severity::DEBUG_);
  EXPECT_EQ(writer.WaitAndTake(std::chrono::seconds(30)).size(), 1u);
}

}  // namespace
}  // namespace ovra::moduleserverlib
