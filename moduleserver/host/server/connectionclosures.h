// ConnectionClosures: why the host closed served connections. Each closure
// is counted by reason (for the metrics) and logged with the peer's address,
// the limit and the size that met it; lines are throttled to one a minute
// per address and reason, the count in each line telling how many closures
// of that reason there were in all. Idle closes are routine and logged at
// DEBUG_, the others at WARNING_. Thread safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/server/keyedlogthrottle.h"
#include "host/server/servedstack.h"
#include "moduleserver/diagnostics/logger.h"

namespace ovra::host {

enum class CloseReason {
  kNone,            // the peer left, broke the protocol, or the host stops
  kConnectionCap,   // idle the longest while every connection was taken
  kAddressCap,      // idle the longest of its address, which held its share
  kAddressFull,     // new, while its address held its share and none of them was idle
  kIdleTimeout,     // silent for the idle time-out
  kMessageTimeout,  // its message did not arrive whole in time
  kSendTimeout,     // its reply was not taken in time
  kMessageSize,     // a message beyond the message size limit
  kStringSize,      // a string beyond the string limit
  kContainerSize,   // a list, set or map beyond the container limit
  kPendingBytes,    // it held the most when all held more than the budget
};
inline constexpr size_t kCloseReasons = 11;

// The reason's label in the metrics ("message_size", ...).
const char* ReasonLabel(CloseReason reason);

class ConnectionClosures {
 public:
  ConnectionClosures(const ServerLimits& limits, std::shared_ptr<moduleserverlib::Logger> log);

  // Counts a closure of a connection from `peer`; `size` is what met the
  // limit (bytes, connections, milliseconds; see the log texts).
  void Note(CloseReason reason, const std::string& peer, int64_t size);

  uint64_t Count(CloseReason reason) const;

 private:
  std::string Text(CloseReason reason, const std::string& peer, int64_t size,
                   uint64_t count) const;

  const ServerLimits limits;
  const std::shared_ptr<moduleserverlib::Logger> log;
  std::array<std::atomic<uint64_t>, kCloseReasons> counts{};
  // By address and reason; beyond its keys, closures are counted without a
  // line until older keys expire.
  KeyedLogThrottle lines;
};

}  // namespace ovra::host
