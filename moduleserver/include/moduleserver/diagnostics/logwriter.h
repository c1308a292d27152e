// LogWriter: one log destination's lines on their way to the host's writing
// thread (the back end). Write stamps a line and appends it to the calling
// thread's own LogBuffer, so that writers on different threads share no lock;
// the back end takes every thread's buffer and merges the lines in the order
// they were written (a clock that never goes back), formatting them with the
// UTC time each was written at as it goes. A thread's buffer holds `threadBytes`
// (a little more for one long line); a thread whose buffer is full waits for
// the back end, and the back end hurries (Pause). So an output that is slow
// slows the writers down and loses nothing, while one that is stalled costs
// each writer one wait of `fullWait`: after it the thread's lines are dropped
// and counted (TakeDropped) until the back end takes its buffer again. The
// memory is bounded either way. A buffer outlives its thread until taken,
// and the writer forgets it then. All operations are thread safe; the takes
// are meant for one back end at a time.
//
// Write is virtual, so that a test can stand in a destination that fails,
// and so that a module library, which has its own copy of this framework,
// writes to the host's writers through the host's code and thread-local
// buffers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "moduleserver/diagnostics/logbuffer.h"
#include "moduleserver/diagnostics/logstamp.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

// How the back end writes a line: plain, "STAMP TEXT"; or for the journal,
// every line of a record led by its syslog priority, "<N>STAMP TEXT", N the
// record's severity (the sd-daemon convention).
enum class LineFormat { kPlain, kJournal };

class LogWriter {
 public:
  static constexpr size_t kThreadBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kFullWait{1000};

  explicit LogWriter(size_t threadBytes = kThreadBytes,
                     std::chrono::milliseconds fullWait = kFullWait, LogClock clock = {},
                     LineFormat format = LineFormat::kPlain);
  virtual ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues Timestamp() + " " + line, the time taken now, at `severity`.
  virtual void Write(std::string_view line, int severity);

  // The back end's periodic take: waits up to `wait` for a line, then takes
  // every line written up to the moment it began, oldest first, each followed
  // by a line feed, as one text. A line written later may still be overtaken
  // by one of another thread written before it, so it waits for the next take.
  // `lines`, when given, is set to the number of lines (line feeds) taken.
  std::string WaitAndTakeText(std::chrono::milliseconds wait, size_t* lines = nullptr);
  // Takes every queued line (the last take at a stop, and the tests' take).
  std::string TakeText(size_t* lines = nullptr);

  // As the two above, the lines as separate strings without line feeds.
  std::deque<std::string> WaitAndTake(std::chrono::milliseconds wait);
  std::deque<std::string> Take();

  // The back end's pause between takes, so that lines come in batches:
  // ends early when a writer waits for room in its buffer.
  void Pause(std::chrono::milliseconds pause);

  // Lines dropped on full buffers that the takes found since the last call.
  uint64_t TakeDropped();

  // Current UTC time as "YYYY-MM-DD HH:MM:SS.mmm" (milliseconds truncated).
  static std::string Timestamp();

 private:
  // One thread's buffer as the back end holds it: what it took and has not
  // yet merged, from `position` on; records before `heldEnd` were taken by an
  // earlier take and go out with the next one, whatever their stamp.
  struct Source {
    std::shared_ptr<LogBuffer> buffer;
    std::string taken;
    size_t position = 0;
    size_t heldEnd = 0;
    bool closed = false;
  };

  LogBuffer& OwnBuffer();
  void WriteFromEndedThread(std::string_view line, int severity);
  void Join(std::shared_ptr<LogBuffer> buffer);
  void Wake();
  void Urge();

  void WaitForLines(std::chrono::milliseconds wait) REQUIRES(drainLock);
  bool HasLines() REQUIRES(drainLock);
  void Gather() REQUIRES(drainLock);
  // Appends `record` as a line (or lines) of `format`.
  static void AppendRecord(std::string& out, const LogRecord& record, LineFormat format,
                           StampText& stamps);
  template <class Emit>
  static void Merge(std::vector<Source>& sources, int64_t cut, StampText& stamps,
                    int64_t& lastShown, Emit&& emit);
  void Forget() REQUIRES(drainLock);
  std::string TakeTextUpTo(int64_t cut, size_t* lines) REQUIRES(drainLock);
  std::deque<std::string> TakeUpTo(int64_t cut) REQUIRES(drainLock);

  const uint64_t id;  // unique for the process's life: the key of a thread's buffer
  const size_t threadBytes;
  const std::chrono::milliseconds fullWait;
  const LogClock clock;
  const LineFormat format;

  Mutex drainLock ACQUIRED_BEFORE(joinLock);  // held by a take throughout
  std::vector<Source> sources GUARDED_BY(drainLock);
  uint64_t dropped GUARDED_BY(drainLock) = 0;
  StampText stampText GUARDED_BY(drainLock);
  int64_t lastShown GUARDED_BY(drainLock);  // the stamp the last line taken showed

  Mutex joinLock;
  std::vector<std::shared_ptr<LogBuffer>> joined GUARDED_BY(joinLock);  // new, not yet taken

  // Set by a take about to wait; the first line into an empty buffer then
  // wakes it (see WaitForLines).
  std::atomic<bool> waiting{false};
  // Set by a writer that waits for room; ends the back end's pause.
  std::atomic<bool> urgent{false};
  Mutex signalLock;
  std::condition_variable_any signal;
};

}  // namespace ovra::moduleserverlib
