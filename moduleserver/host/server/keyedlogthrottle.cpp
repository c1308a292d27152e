/*
 * Decides under one mutex whether a key's event gets a line, sweeping out expired keys only when a
 * new key finds the table full.
 */
#include "host/server/keyedlogthrottle.h"

namespace ovra::host {

KeyedLogThrottle::KeyedLogThrottle(std::chrono::seconds window, size_t maxKeys,
                                   const Clock& clock)
    : window(window), maxKeys(maxKeys), clock(clock) {}

KeyedLogThrottle::Verdict KeyedLogThrottle::Count(const std::string& key) {
  const TimePoint now = clock.Now();
  moduleserverlib::Lock guard(lock);
  if (const auto found = logged.find(key); found != logged.end()) {
    Logged& entry = found->second;
    // The clock was read before locking, so another thread's entry may be later; the negative
    // difference counts as inside the window.
    if (now - entry.at < window) {
      ++entry.unlogged;
      return {};
    }
    const uint64_t unlogged = entry.unlogged;
    entry = {now, 0};
    return {true, unlogged, false};
  }
  if (!Room(now)) {
    const bool say = !fullSaid || now - *fullSaid >= window;
    if (say) fullSaid = now;
    return {false, 0, say};
  }
  logged.emplace(key, Logged{now, 0});
  return {true, 0, false};
}

bool KeyedLogThrottle::Room(TimePoint now) {
  if (logged.size() < maxKeys) return true;
  // Unlogged counts go with their keys.
  std::erase_if(logged, [&](const auto& entry) { return now - entry.second.at >= window; });
  return logged.size() < maxKeys;
}

}  // namespace ovra::host
