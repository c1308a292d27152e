// LogSink: the one destination of the host's log lines, standard output or a
// file opened for appending. Lines of several writing threads are written
// whole, each batch flushed. Reopen() opens the file anew by its path (after
// log rotation renamed it): what was written before is in the old file, what
// is written after goes to the new one. A batch that cannot be written (a
// full device, an I/O error) is counted as lost lines; the first failure is
// reported on standard error with its reason, and later batches are tried
// again. Lines the log writer dropped while the sink fell behind count as
// lost too (CountDropped). Thread safe: one mutex guards the stream and the
// count.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "moduleserverlib/sync/mutex.h"

namespace ovra::host {

class LogSink {
 public:
  // Standard output when `path` is empty. Throws StartupError when the file
  // cannot be opened.
  explicit LogSink(const std::string& path);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Writes `text` (whole lines, each ended by a line feed) and flushes.
  void Write(const std::string& text);
  // As above, `text` holding `lineCount` lines.
  void Write(const std::string& text, uint64_t lineCount);

  // Opens the file again and writes on there; the old stream is closed once
  // the new one is open. Standard output stays as it is. Throws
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
  void CountLost(uint64_t lineCount, int error) REQUIRES(lock);
  void Report(const char* reason) REQUIRES(lock);

  const std::string path;
  moduleserverlib::Mutex lock;
  FILE* stream GUARDED_BY(lock);
  long lostLines GUARDED_BY(lock) = 0;
  bool reported GUARDED_BY(lock) = false;

  std::atomic<uint64_t> lines{0};
};

}  // namespace ovra::host
