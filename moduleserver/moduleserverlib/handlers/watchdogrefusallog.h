// WatchdogRefusalLog: counts the refusals of one kind (a full answer queue, a
// rate limit, a bad caller) and writes them to the module log as WARNING_
// lines throttled by a LogThrottle, each saying how many were refused since
// the previous line, so a flood costs a few lines however the refusals
// interleave with answers. Thread safe.
#pragma once

#include <cstdint>
#include <string>

#include "moduleserver/diagnostics/logthrottle.h"
#include "moduleserver/sync/clock.h"

namespace ovra::moduleserverlib {

class WatchdogRefusalLog {
 public:
  // `text` starts each line; it is the system's own text, not a peer's.
  explicit WatchdogRefusalLog(std::string text, const Clock& clock = Clock::Steady());

  // Counts one refusal; logs "text; N refused since the previous line" when
  // the throttle gives it a line. `detail`, already
  // escaped, is appended to a written line (": detail").
  void Refuse(const std::string& detail = std::string());

  // Refusals counted since construction.
  uint64_t GetRefused() const { return throttle.GetCounted(); }

 private:
  const std::string text;
  LogThrottle throttle;
};

}  // namespace ovra::moduleserverlib
