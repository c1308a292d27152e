// LogBuffer: the lines one thread wrote to one LogWriter that the writer has
// not taken yet, each with its time stamp. The owning thread appends; the
// writer takes everything at once. Its lock is shared by those two only, so
// threads that log never wait for one another. Bounded: once it holds
// `limit` bytes the owner waits for the writer to take them; after a wait
// that ran out, lines are dropped and counted until the next take. Shared
// (shared_ptr) by the thread and the writer, so that either may go first.
// Thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "moduleserver/diagnostics/logstamp.h"
#include "moduleserver/sync/mutex.h"
#include "moduleserver/sync/spinningmutex.h"

namespace ovra::moduleserverlib {

// One record of a taken buffer's text, and the offset of the next.
struct LogRecord {
  int64_t order;  // LogClock::order when written: the records' order
  int64_t stamp;  // LogClock::utc when written: the time the line shows
  int severity;   // 0 (EMERGENCY_) to 7 (DEBUG_)
  std::string_view text;
  size_t next;
};

class LogBuffer {
 public:
  explicit LogBuffer(size_t limit, LogClock clock = {}) : limit(limit), clock(clock) {}

  enum class Appended {
    kFirst,    // kept in an empty buffer: the writer may be waiting for it
    kQueued,   // kept behind others, or dropped while the output is stalled
    kFull,     // not kept: the buffer is full (see AppendWhenRoom)
  };

  // Stamps `line` with both clocks and keeps it with its severity (taken
  // into 0..7), unless the buffer is full.
  Appended Append(std::string_view line, int severity);

  // Waits up to `wait` for the writer to take the buffer, then keeps `line`
  // as Append does; when the wait runs out, drops it and every further line
  // until the next take. True when kept in an empty buffer.
  bool AppendWhenRoom(std::string_view line, int severity, std::chrono::milliseconds wait);

  // Appends the kept records to `records`, empties the buffer and adds the
  // lines dropped since the last take to `dropped`. True once the owning
  // thread has ended (Close): nothing follows what was taken.
  bool TakeInto(std::string& records, uint64_t& dropped);

  bool IsEmpty();

  // The owning thread ended.
  void Close();

  // The writer is gone: the kept lines are freed, and the owning thread
  // forgets the buffer when it next looks.
  void Orphan();
  bool IsOrphaned() const { return orphaned.load(std::memory_order_relaxed); }

  // The record at `offset` of a text TakeInto filled.
  static LogRecord RecordAt(const std::string& records, size_t offset);

 private:
  bool Store(std::string_view line, int severity) REQUIRES(lock);
  bool IsFull() const REQUIRES(lock) { return records.size() >= limit; }

  const size_t limit;
  const LogClock clock;
  SpinningMutex lock;  // guards the fields below
  // Each record: its order and its stamp (int64_t each), the text's length
  // (uint32_t), its severity (one byte), the text.
  std::string records GUARDED_BY(lock);
  uint64_t dropped GUARDED_BY(lock) = 0;
  bool dropping GUARDED_BY(lock) = false;  // a wait for room ran out
  bool ownerWaiting GUARDED_BY(lock) = false;
  bool closed GUARDED_BY(lock) = false;
  std::condition_variable_any room;  // signalled by a take the owner waits for

  std::atomic<bool> orphaned{false};
};

}  // namespace ovra::moduleserverlib
