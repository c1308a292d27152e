// LogWriter: one log destination's queue of finished, time-stamped lines.
// Modules produce lines with Write; the host's writing thread takes them with
// WaitAndTake and writes them out. All operations are thread safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <vector>

#include "moduleserverlib/sync/mutex.h"
#include "moduleserverlib/sync/spinningmutex.h"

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

  // Takes every queued line, oldest first, each followed by a line feed, as
  // one text: what a writing thread puts out. Waits up to `wait` for a line.
  std::string WaitAndTakeText(std::chrono::milliseconds wait);
  std::string TakeText();

  // Takes every queued line, oldest first, as separate strings.
  std::deque<std::string> WaitAndTake(std::chrono::milliseconds wait);
  std::deque<std::string> Take();

  // Current UTC time as "YYYY-MM-DD HH:MM:SS.mmm" (milliseconds truncated).
  static std::string Timestamp();

 private:
  void WaitForPending(std::chrono::milliseconds wait);

  // Lines are appended to one growing text rather than queued one allocation
  // each: a busy module then allocates nothing per line, and the writing
  // thread frees one buffer per batch instead of a string per line.
  Mutex signalLock;
  SpinningMutex queueLock ACQUIRED_BEFORE(signalLock);
  std::string pending GUARDED_BY(queueLock);  // every queued line, each followed by '\n'
  std::vector<size_t> lineEnds GUARDED_BY(queueLock);  // offset of each line's '\n' in pending

  bool hasPending GUARDED_BY(signalLock) = false;
  std::condition_variable_any signal;
};

}  // namespace ovra::moduleserverlib
