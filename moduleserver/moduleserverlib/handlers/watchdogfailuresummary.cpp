#include "moduleserverlib/handlers/watchdogfailuresummary.h"

#include "moduleserverlib/diagnostics/logescape.h"
#include "moduleserverlib/diagnostics/modulelog.h"

namespace ovra::moduleserverlib {

WatchdogFailureSummary::WatchdogFailureSummary(size_t maxAddresses, WatchdogClock clock)
    : maxAddresses(maxAddresses), clock(std::move(clock)) {}

WatchdogFailureSummary::~WatchdogFailureSummary() {
  try {
    for (const auto& [caller, window] : windows) Summarize(caller, window);
  } catch (...) {
    // The summary is a courtesy; a module going away does not fail for it.
  }
}

bool WatchdogFailureSummary::Fail(const Caller& caller) {
  Lock<Mutex> guard(lock);
  const TimePoint now = clock();
  if (now - lastFlush >= kFlushInterval) FlushEnded(now);
  auto it = windows.find(caller);
  if (it != windows.end() && now - it->second.start < kWindow) {
    ++it->second.unlogged;
    ++unlogged;
    return false;
  }
  if (it != windows.end()) {
    Summarize(caller, it->second);
    it->second = Window{now};
    return true;
  }
  if (windows.size() >= maxAddresses) FlushEnded(now);
  if (windows.size() >= maxAddresses) {
    ++unlogged;
    return false;
  }
  windows.emplace(caller, Window{now});
  return true;
}

uint64_t WatchdogFailureSummary::GetUnlogged() const {
  Lock<Mutex> guard(lock);
  return unlogged;
}

void WatchdogFailureSummary::FlushEnded(TimePoint now) {
  lastFlush = now;
  std::erase_if(windows, [&](const auto& entry) {
    if (now - entry.second.start < kWindow) return false;
    Summarize(entry.first, entry.second);
    return true;
  });
}

void WatchdogFailureSummary::Summarize(const Caller& caller, const Window& window) {
  if (window.unlogged == 0) return;
  ModuleLog::Instance().Log(
      Severity::WARNING_,
      "Watchdog answers to " + EscapeForLog(caller.host) + ":" + std::to_string(caller.port) +
          " failed " + std::to_string(window.unlogged + 1) + " times within " +
          std::to_string(kWindow.count()) + " s; all were reported, report failures logged for the first only");
}

}  // namespace ovra::moduleserverlib
