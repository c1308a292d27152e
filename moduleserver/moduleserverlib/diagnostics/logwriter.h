// LogWriter: one log destination's queue of finished, time-stamped lines.
// Modules produce lines with Write; the host's writing thread takes them with
// WaitAndTake and writes them out. All operations are thread safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace ovra::moduleserverlib {

class LogWriter {
 public:
  LogWriter() = default;
  virtual ~LogWriter() = default;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues Timestamp() + " " + line and wakes every waiting reader. Virtual so
  // that a test can stand in a destination that fails.
  virtual void Write(const std::string& line);

  // Takes every queued line, oldest first, waiting up to `wait` for the first.
  std::deque<std::string> WaitAndTake(std::chrono::milliseconds wait);

  // Takes every queued line without waiting.
  std::deque<std::string> Take();

  // Current UTC time as "YYYY-MM-DD HH:MM:SS.mmm" (milliseconds truncated).
  static std::string Timestamp();

 private:
  std::mutex queueLock;  // guards pending; taken before signalLock
  std::deque<std::string> pending;

  std::mutex signalLock;  // guards hasPending
  bool hasPending = false;
  std::condition_variable signal;
};

}  // namespace ovra::moduleserverlib
