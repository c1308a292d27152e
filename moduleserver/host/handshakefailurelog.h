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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "moduleserverlib/diagnostics/logger.h"
#include "moduleserverlib/sync/mutex.h"
#include "moduleserverlib/transport/tlsservedsocket.h"

namespace ovra::host {

class HandshakeFailureLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Kind = moduleserverlib::HandshakeFailure;

  static constexpr size_t kMaxRemembered = 4096;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::array<Kind, 4> kKinds = {Kind::kTimedOut, Kind::kClosed,
                                                 Kind::kCertificate, Kind::kProtocol};

  explicit HandshakeFailureLog(std::shared_ptr<moduleserverlib::Logger> log,
                               Clock clock = std::chrono::steady_clock::now);

  // `address` and `reason` may carry peer text; both are escaped.
  void Failed(const std::string& address, Kind kind, const std::string& reason);

  uint64_t Failures() const;
  uint64_t Failures(Kind kind) const;

 private:
  struct Logged {
    std::chrono::steady_clock::time_point at;  // of the address's last line
    uint64_t unlogged = 0;                     // failures since then
  };

  // Failures of `address` unlogged since its previous line when a line is
  // due now (0 for its first), else nothing.
  std::optional<uint64_t> Due(const std::string& address);
  // Makes room for one more address if one's window has passed.
  bool Room(std::chrono::steady_clock::time_point now) REQUIRES(lock);

  const std::shared_ptr<moduleserverlib::Logger> log;
  const Clock clock;
  std::array<std::atomic<uint64_t>, kKinds.size()> failures{};

  moduleserverlib::Mutex lock;
  std::unordered_map<std::string, Logged> logged GUARDED_BY(lock);
  std::optional<std::chrono::steady_clock::time_point> fullSaid GUARDED_BY(lock);
};

// The label of a kind in the metrics: "timeout", "closed", "certificate", "protocol".
const char* HandshakeFailureName(moduleserverlib::HandshakeFailure kind);

}  // namespace ovra::host
