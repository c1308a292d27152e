// LogSink's reopen after log rotation: lines before it stay in the renamed
// file, lines after it go to a new file by the same path, and a reopen that
// cannot open the file keeps writing to the old one. Lines dropped before
// the sink count as lost, and so do those an unread pipe did not take by
// the deadline.
#include "host/ops/logsink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/process.h"

namespace ovra::host {
namespace {

using ovra::testing::MakeTempDirectory;
using ovra::testing::ReadFile;

class LogSinkTest : public ::testing::Test {
 protected:
  ~LogSinkTest() override { std::filesystem::remove_all(directory); }

  const std::string directory = MakeTempDirectory();
  const std::string path = directory + "/host.log";
};

TEST_F(LogSinkTest, ReopenAfterRenameWritesToANewFile) {
  LogSink sink(path);
  sink.Write("before\n");
  std::filesystem::rename(path, path + ".1");
  sink.Write("renamed\n");
  sink.Reopen();
  sink.Write("after\n");
  EXPECT_EQ(ReadFile(path + ".1"), "before\nrenamed\n");
  EXPECT_EQ(ReadFile(path), "after\n");
}

TEST_F(LogSinkTest, ReopenWithoutRenameAppendsToTheSameFile) {
  LogSink sink(path);
  sink.Write("one\n");
  sink.Reopen();
  sink.Write("two\n");
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
}

TEST_F(LogSinkTest, FailedReopenKeepsTheOldFile) {
  const std::string nested = directory + "/logs";
  std::filesystem::create_directory(nested);
  LogSink sink(nested + "/host.log");
  std::filesystem::rename(nested, directory + "/moved");
  EXPECT_THROW(sink.Reopen(), std::system_error);
  sink.Write("still here\n");
  EXPECT_EQ(ReadFile(directory + "/moved/host.log"), "still here\n");
}

TEST_F(LogSinkTest, DroppedLinesCountAsLostBesideTheWrittenOnes) {
  LogSink sink(path);
  sink.CountDropped(0);
  EXPECT_EQ(sink.LostLines(), 0);
  sink.Write("kept\n");
  sink.CountDropped(3);
  sink.CountDropped(4);
  EXPECT_EQ(sink.LostLines(), 7);
  EXPECT_EQ(sink.LinesWritten(), 1u);
  EXPECT_EQ(ReadFile(path), "kept\n");
}

// Standard output is an unread pipe: the write gives up at the deadline and
// every line counts, as written or as lost.
TEST(LogSinkDeadline, AnOutputThatTakesNothingLosesTheRestAtTheDeadline) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(dup2(ends[1], STDOUT_FILENO), 0);
  std::string text;
  const uint64_t lineCount = 10000;
  for (uint64_t i = 0; i < lineCount; ++i) text += std::string(99, 'x') + "\n";
  {
    LogSink sink("");
    sink.GiveUpAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    sink.Write(text);
    EXPECT_GT(sink.LostLines(), 0);
    EXPECT_EQ(sink.LinesWritten() + static_cast<uint64_t>(sink.LostLines()), lineCount);
    sink.Write("later\n");  // past the deadline: lost at once
    EXPECT_EQ(sink.LinesWritten() + static_cast<uint64_t>(sink.LostLines()), lineCount + 1);
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace ovra::host
