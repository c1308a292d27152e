// WatchdogRefusalLog: counts the refusals of one kind (a full answer queue, a
// rate limit, a bad caller) and writes them to the module log as throttled
// WARNING_ lines: the first refusal is logged, then at most one line per
// interval, each saying how many were refused since the previous line, so a
// flood costs a few lines however the refusals interleave with answers.
// Thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "moduleserverlib/handlers/watchdogclock.h"
#include "moduleserverlib/sync/mutex.h"

namespace ovra::moduleserverlib {

class WatchdogRefusalLog {
 public:
  static constexpr std::chrono::seconds kLineInterval{1};

  // `text` starts each line; it is the system's own text, not a peer's.
  explicit WatchdogRefusalLog(std::string text, WatchdogClock clock = SteadyWatchdogClock());

  // Counts one refusal; logs "text; N refused since the previous line" when
  // no line was written within the last kLineInterval. `detail`, already
  // escaped, is appended to a written line (": detail").
  void Refuse(const std::string& detail = std::string());

  // Refusals counted since construction.
  uint64_t GetRefused() const;

 private:
  const std::string text;
  const WatchdogClock clock;

  mutable Mutex lock;
  uint64_t refused GUARDED_BY(lock) = 0;
  uint64_t sinceLine GUARDED_BY(lock) = 0;  // refusals not yet told by a line
  bool logged GUARDED_BY(lock) = false;
  std::chrono::steady_clock::time_point lastLine GUARDED_BY(lock);
};

}  // namespace ovra::moduleserverlib
