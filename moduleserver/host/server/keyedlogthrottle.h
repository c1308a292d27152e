// KeyedLogThrottle: LogThrottle's rule for events that come from many peers:
// one log line per key (a peer's address, maybe with a reason) per window. A
// key's first event gets its line; later ones get one a window, told how
// many events of that key had none since its previous line. It remembers at
// most `maxKeys` keys, forgetting first those whose window has passed; while
// all are taken, a new key's events get no line, and once a window the
// verdict says the table is full. Keys are kept as given: the caller bounds
// them. Thread safe: one mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "moduleserver/diagnostics/logthrottle.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::host {

class KeyedLogThrottle {
 public:
  using Clock = moduleserverlib::Clock;
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Verdict {
    bool line = false;      // this event gets its line
    uint64_t unlogged = 0;  // with a line: the key's events without one since its previous line
    bool full = false;      // no room for the key: say so (once a window)
  };

  KeyedLogThrottle(std::chrono::seconds window, size_t maxKeys,
                   const Clock& clock = Clock::Steady());

  Verdict Count(const std::string& key);

 private:
  struct Logged {
    TimePoint at;           // of the key's last line
    uint64_t unlogged = 0;  // its events since then
  };

  // Makes room for one more key if one's window has passed.
  bool Room(TimePoint now) REQUIRES(lock);

  const std::chrono::seconds window;
  const size_t maxKeys;
  const Clock& clock;
  moduleserverlib::Mutex lock;
  std::unordered_map<std::string, Logged> logged GUARDED_BY(lock);
  std::optional<TimePoint> fullSaid GUARDED_BY(lock);
};

}  // namespace ovra::host
