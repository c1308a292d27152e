#include "moduleserverlib/handlers/watchdogrefusallog.h"

#include "moduleserver/diagnostics/modulelog.h"

namespace ovra::moduleserverlib {

WatchdogRefusalLog::WatchdogRefusalLog(std::string text, const Clock& clock)
    : text(std::move(text)), throttle(clock) {}

void WatchdogRefusalLog::Refuse(const std::string& detail) {
  const uint64_t told = throttle.Count();
  if (told == 0) return;
  std::string line = text + "; " + std::to_string(told) + " refused since the previous line";
  if (!detail.empty()) line += ": " + detail;
  ModuleLog::Instance().Log(Severity::WARNING_, line);
}

}  // namespace ovra::moduleserverlib
