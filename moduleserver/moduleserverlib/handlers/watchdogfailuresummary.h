// WatchdogFailureSummary: keeps the log lines of failed watchdog answers few.
// Every failure is reported; per caller address, the failure records of the
// first failure of a window are logged, those of the further failures of
// that window are only counted, and when the address fails again after the
// window (or, within a second of any later failure, once the window has
// ended) one WARNING_ line tells how many failures there were. The table of
// addresses is bounded: windows that have ended are flushed to the log to
// make room, and the records of an address beyond the bound are never
// logged. Thread safe: one mutex guards the table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "moduleserver/sync/clock.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

class WatchdogFailureSummary {
 public:
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr size_t kMaxAddresses = 1000;

  explicit WatchdogFailureSummary(size_t maxAddresses = kMaxAddresses,
                                  const Clock& clock = Clock::Steady());
  // Writes the lines of the windows still open.
  ~WatchdogFailureSummary();
  WatchdogFailureSummary(const WatchdogFailureSummary&) = delete;
  WatchdogFailureSummary& operator=(const WatchdogFailureSummary&) = delete;

  // Counts one failed answer toward `address` (AnswerAddress's text of the
  // caller's host: every spelling and port of one address is one); true
  // when the failure records of its report are to be logged.
  bool Fail(const std::string& address);

  // Failures whose records were not logged, since construction.
  uint64_t GetUnlogged() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Window {
    TimePoint start;
    uint64_t unlogged = 0;  // failures after the first in this window
  };

  // How often Fail looks for ended windows of other addresses to summarize.
  static constexpr std::chrono::seconds kFlushInterval{1};

  // Summarize writes the line for an ended window.
  void FlushEnded(TimePoint now) REQUIRES(lock);
  static void Summarize(const std::string& address, const Window& window);

  const size_t maxAddresses;
  const Clock& clock;

  mutable Mutex lock;
  std::unordered_map<std::string, Window> windows GUARDED_BY(lock);
  uint64_t unlogged GUARDED_BY(lock) = 0;
  TimePoint lastFlush GUARDED_BY(lock);
};

}  // namespace ovra::moduleserverlib
