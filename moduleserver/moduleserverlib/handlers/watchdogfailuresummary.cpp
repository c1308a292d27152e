#include "moduleserverlib/handlers/watchdogfailuresummary.h"

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/modulelog.h"

namespace ovra::moduleserverlib {

WatchdogFailureSummary::WatchdogFailureSummary(size_t maxAddresses, const Clock& clock)
    : maxAddresses(maxAddresses), clock(clock) {}

WatchdogFailureSummary::~WatchdogFailureSummary() {
  try {
    for (const auto& [address, window] : windows) Summarize(address, window);
  } catch (...) {
    // The summary is a courtesy; a module going away does not fail for it.
  }
}

bool WatchdogFailureSummary::Fail(const std::string& address) {
  Lock<Mutex> guard(lock);
  const TimePoint now = clock.Now();
  if (now - lastFlush >= kFlushInterval) FlushEnded(now);
  auto it = windows.find(address);
  if (it != windows.end() && now - it->second.start < kWindow) {
    ++it->second.unlogged;
    ++unlogged;
    return false;
  }
  if (it != windows.end()) {
    Summarize(address, it->second);
    it->second = Window{now};
    return true;
  }
  if (windows.size() >= maxAddresses) FlushEnded(now);
  if (windows.size() >= maxAddresses) {
    ++unlogged;
    return false;
  }
  windows.emplace(address, Window{now});
  return true;
}

uint64_t WatchdogFailureSummary::GetUnlogged() const {
  Lock<Mutex> guard(lock);
  return unlogged;
}

// Call with the lock held, as it changes the shared windows.
void WatchdogFailureSummary::FlushEnded(TimePoint now) {
  lastFlush = now;
  std::erase_if(windows, [&](const auto& entry) {
    if (now - entry.second.start < kWindow) return false;
    Summarize(entry.first, entry.second);
    return true;
  });
}

void WatchdogFailureSummary::Summarize(const std::string& address, const Window& window) {
  if (window.unlogged == 0) return;
  ModuleLog::Instance().Log(
      Severity::WARNING_,
      "Watchdog answers to " + EscapeForLog(address) +
          " failed " + std::to_string(window.unlogged + 1) + " times within " +
          std::to_string(kWindow.count()) + " s; all were reported, report failures logged for the first only");
}

}  // namespace ovra::moduleserverlib
