/*
 * Counts refusals under the lock and writes the throttled line after releasing it, so logging
 * never holds up other threads' counting.
 */
#include "moduleserverlib/handlers/watchdogrefusallog.h"

#include "moduleserverlib/diagnostics/modulelog.h"

namespace ovra::moduleserverlib {

WatchdogRefusalLog::WatchdogRefusalLog(std::string text, WatchdogClock clock)
    : text(std::move(text)), clock(std::move(clock)) {}

void WatchdogRefusalLog::Refuse(const std::string& detail) {
  uint64_t told = 0;
  {
    Lock<Mutex> guard(lock);
    ++refused;
    ++sinceLine;
    const auto now = clock();
    // Refusals at 0, 0.2, 0.5 and 1.1 s give two lines, telling 1 and 3. Those after the last line
    // wait for a later refusal.
    if (logged && now - lastLine < kLineInterval) return;
    logged = true;
    lastLine = now;
    told = sinceLine;
    sinceLine = 0;
  }
  std::string line = text + "; " + std::to_string(told) + " refused since the previous line";
  if (!detail.empty()) line += ": " + detail;
  ModuleLog::Instance().Log(Severity::WARNING_, line);
}

uint64_t WatchdogRefusalLog::GetRefused() const {
  Lock<Mutex> guard(lock);
  return refused;
}

}  // namespace ovra::moduleserverlib
