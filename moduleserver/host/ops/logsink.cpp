/*
 * Writes batches of log lines to one descriptor and keeps count of the lines written and lost.
 * Write holds the lock for a whole batch, waiting for a pipe or socket through WaitUntilWritable;
 * a failure ends the batch and goes through CountLost to Report. The deadline and the count of
 * written lines are atomics, so they can be used while a writer holds the lock.
 */
#include "host/ops/logsink.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "host/server/startuperror.h"

namespace ovra::host {

namespace {

// How long one poll waits before the deadline is looked at again.
constexpr std::chrono::milliseconds kPollSlice(100);

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// O_APPEND puts each write at the file's current end, even if another process has truncated it or
// added to it.
int OpenForAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// The chunk of a regular file: a text is written whole.
constexpr size_t kWhole = std::numeric_limits<size_t>::max();

// When fstat fails, the output is treated like a pipe, which is polled and written in small
// pieces.
size_t ChunkBytes(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) return kWhole;
  return PIPE_BUF;
}

uint64_t LineFeeds(std::string_view text) {
  return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

LogSink::LogSink(const std::string& path)
    : path(path), descriptor(path.empty() ? STDOUT_FILENO : OpenForAppending(path)) {
  if (descriptor < 0) {
    throw StartupError("cannot open log file " + path + ": " + std::strerror(errno));
  }
  chunkBytes = ChunkBytes(descriptor);
}

LogSink::~LogSink() {
  if (!path.empty()) ::close(descriptor);
}

void LogSink::Write(std::string_view text) { Write(text, LineFeeds(text)); }

void LogSink::Write(std::string_view text, uint64_t lineCount) {
  if (text.empty()) return;
  moduleserverlib::Lock guard(lock);
  size_t written = 0;
  const char* failure = nullptr;
  // A `continue` inside the switch ends the loop, since `failure` is set by then.
  while (written < text.size() && !failure) {
    // A regular file always takes bytes: only a pipe or socket is polled.
    switch (chunkBytes == kWhole ? Ready::kYes : WaitUntilWritable()) {
      case Ready::kYes:
        break;
      case Ready::kGaveUp:
        failure = "the output took no lines before the stop's deadline";
        continue;
      case Ready::kFailed:
        failure = std::strerror(errno);
        continue;
    }
    // With a PIPE_BUF of 4096, 10000 bytes go to a pipe as 4096, 4096 and 1808, with a poll before
    // each.
    const size_t size = std::min(text.size() - written, chunkBytes);
    // After a short write, EINTR or EAGAIN the loop goes on from `written`.
    const ssize_t done = ::write(descriptor, text.data() + written, size);
    if (done > 0) {
      written += static_cast<size_t>(done);
    } else if (done == 0 || (errno != EINTR && errno != EAGAIN)) {
      failure = done == 0 ? "write failed" : std::strerror(errno);
    }
  }
  // A line cut in the middle counts as lost, its line feed being in the rest: of "ab\ncd\n" with 4
  // bytes written, one line is written and one lost. The min() below keeps a `lineCount` that is
  // too small from wrapping the subtraction.
  const uint64_t unwritten = failure ? LineFeeds(text.substr(written)) : 0;
  lines.fetch_add(lineCount - std::min(unwritten, lineCount), std::memory_order_relaxed);
  if (failure) CountLost(std::min(unwritten, lineCount), failure);
}

LogSink::Ready LogSink::WaitUntilWritable() {
  pollfd polled{descriptor, POLLOUT, 0};
  for (;;) {
    // Read anew each round, so a deadline set during a wait is noticed within one slice. With 250
    // ms left the polls last about 100, 100 and 50 ms. Past the deadline one poll with no timeout
    // still runs, so an output that is ready still gets its text.
    const int64_t left = giveUpAt.load(std::memory_order_relaxed) - SteadyNanoseconds();
    const int64_t slice = std::chrono::nanoseconds(kPollSlice).count();
    const int timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, slice) / 1000000);
    const int ready = ::poll(&polled, 1, timeoutMs);
    if (ready > 0) return Ready::kYes;  // an error or hang-up shows in the write
    if (ready < 0 && errno != EINTR) return Ready::kFailed;
    if (ready == 0 && left <= 0) return Ready::kGaveUp;
  }
}

// Takes no lock: the writer this is meant to release may be holding it.
void LogSink::GiveUpAt(std::chrono::steady_clock::time_point deadline) {
  giveUpAt.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
      std::memory_order_relaxed);
}

long LogSink::LostLines() {
  moduleserverlib::Lock guard(lock);
  return lostLines;
}

void LogSink::CountDropped(uint64_t count) {
  if (count == 0) return;
  moduleserverlib::Lock guard(lock);
  lostLines += static_cast<long>(count);
  Report("writing fell behind, lines dropped");
}

void LogSink::CountLost(uint64_t lineCount, const char* reason) {
  lostLines += static_cast<long>(lineCount);
  Report(reason);
}

// `reported` is not cleared again, so later losses, failed or dropped, only add to the count.
void LogSink::Report(const char* reason) {
  if (reported) return;
  reported = true;
  std::cerr << "moduleserver: cannot write the log to "
            << (path.empty() ? "standard output" : path) << ": " << reason << "\n";
  std::cerr.flush();
}

void LogSink::Reopen() {
  if (path.empty()) return;
  // Opened outside the lock: writers go on into the old file meanwhile. Every
  // write goes straight to the descriptor under the lock, so the old file is
  // complete at the swap.
  const int reopened = OpenForAppending(path);
  if (reopened < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot reopen log file " + path);
  }
  // Closed after the lock is released; no writer can still be using it, as writes run under the
  // lock.
  int old = -1;
  {
    moduleserverlib::Lock guard(lock);
    old = descriptor;
    descriptor = reopened;
    // Determined again with the descriptor, as the path may now lead to another kind of file.
    chunkBytes = ChunkBytes(reopened);
  }
  ::close(old);
}

}  // namespace ovra::host
