// LogSink: the one destination of the host's log lines, standard output or a
// file opened for appending. Lines of several writing threads are written
// whole, each batch straight to the descriptor. Reopen() opens the file anew
// by its path (after log rotation renamed it): what was written before is in
// the old file, what is written after goes to the new one. A batch that
// cannot be written (a full device, an I/O error) is counted as lost lines;
// the first failure is reported on standard error with its reason, and
// later batches are tried again. Lines the log writer dropped while the sink
// fell behind count as lost too (CountDropped). An output that takes no
// bytes (an unread pipe) holds a write until GiveUpAt's deadline, if one is
// set; the lines not written by then are lost. Thread safe: one mutex guards
// the descriptor and the count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "moduleserver/sync/mutex.h"

namespace ovra::host {

class LogSink {
 public:
  // Standard output when `path` is empty. Throws StartupError when the file
  // cannot be opened.
  explicit LogSink(const std::string& path);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Writes `text` (whole lines, each ended by a line feed).
  void Write(std::string_view text);
  // As above, `text` holding `lineCount` lines.
  void Write(std::string_view text, uint64_t lineCount);

  // From now on no write waits for the output beyond `deadline` (a stop's).
  void GiveUpAt(std::chrono::steady_clock::time_point deadline);

  // Opens the file again and writes on there; the old descriptor is closed
  // once the new one is open. Standard output stays as it is. Throws
  // std::system_error when the file cannot be opened; the old file is kept then.
  void Reopen();

  const std::string& Path() const { return path; }

  // Lines of failed writes, and lines dropped before they reached the sink,
  // so far.
  long LostLines();

  // Counts `count` lines dropped on their way here as lost; the first loss
  // is reported as a failed write is.
  void CountDropped(uint64_t count);

  // Lines written since the sink was made.
  uint64_t LinesWritten() const { return lines.load(std::memory_order_relaxed); }

 private:
  enum class Ready { kYes, kGaveUp, kFailed };
  // Waits until the descriptor takes bytes, or the deadline passed.
  Ready WaitUntilWritable() REQUIRES(lock);
  void CountLost(uint64_t lineCount, const char* reason) REQUIRES(lock);
  void Report(const char* reason) REQUIRES(lock);

  const std::string path;
  moduleserverlib::Mutex lock;
  int descriptor GUARDED_BY(lock);
  // A pipe or socket takes at most this much per write without blocking
  // once it polls writable; a regular file takes any batch whole.
  size_t chunkBytes GUARDED_BY(lock);
  long lostLines GUARDED_BY(lock) = 0;
  bool reported GUARDED_BY(lock) = false;

  std::atomic<uint64_t> lines{0};
  // Steady-clock nanoseconds; the largest value: no deadline.
  std::atomic<int64_t> giveUpAt{std::numeric_limits<int64_t>::max()};
};

}  // namespace ovra::host
