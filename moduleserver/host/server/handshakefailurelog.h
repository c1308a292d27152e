// HandshakeFailureLog: a WARNING for a failed TLS handshake on the served
// port, with the reason, at most once per peer address per kWindow; a line
// after the first says how many failures of that address went unlogged
// since its previous line. It remembers at most kMaxRemembered addresses
// (those whose window has passed are forgotten first); past that one line
// per window says that further addresses go unlogged. Every failure is
// counted by its kind. Thread safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/server/keyedlogthrottle.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserverlib/transport/tlsservedsocket.h"

namespace ovra::host {

class HandshakeFailureLog {
 public:
  using Clock = KeyedLogThrottle::Clock;
  using Kind = moduleserverlib::HandshakeFailure;

  static constexpr size_t kMaxRemembered = 4096;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::array<Kind, 4> kKinds = {Kind::kTimedOut, Kind::kClosed,
                                                 Kind::kCertificate, Kind::kProtocol};

  explicit HandshakeFailureLog(std::shared_ptr<moduleserverlib::Logger> log,
                               const Clock& clock = Clock::Steady());

  // `address` and `reason` may carry peer text; both are escaped.
  void Failed(const std::string& address, Kind kind, const std::string& reason);

  uint64_t Failures() const;
  uint64_t Failures(Kind kind) const;

 private:
  const std::shared_ptr<moduleserverlib::Logger> log;
  std::array<std::atomic<uint64_t>, kKinds.size()> failures{};
  KeyedLogThrottle lines;  // by address
};

// The label of a kind in the metrics: "timeout", "closed", "certificate", "protocol".
const char* HandshakeFailureName(moduleserverlib::HandshakeFailure kind);

}  // namespace ovra::host
