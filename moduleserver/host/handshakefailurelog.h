// HandshakeFailureLog: a WARNING for a failed TLS handshake on the served
// port, once per peer address, with the reason. It remembers at most
// kMaxRemembered addresses; past that one line says that further addresses
// go unlogged. Every failure is counted. Thread safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "moduleserverlib/diagnostics/logger.h"
#include "moduleserverlib/sync/mutex.h"

namespace ovra::host {

class HandshakeFailureLog {
 public:
  static constexpr size_t kMaxRemembered = 4096;

  explicit HandshakeFailureLog(std::shared_ptr<moduleserverlib::Logger> log);

  // `address` and `reason` may carry peer text; both are escaped.
  void Failed(const std::string& address, const std::string& reason);

  uint64_t Failures() const { return failures.load(std::memory_order_relaxed); }

 private:
  // True when `address` was not logged before (and is now remembered).
  bool FirstFrom(const std::string& address);

  const std::shared_ptr<moduleserverlib::Logger> log;
  std::atomic<uint64_t> failures{0};

  moduleserverlib::Mutex lock;
  std::unordered_set<std::string> logged GUARDED_BY(lock);
  bool full GUARDED_BY(lock) = false;
};

}  // namespace ovra::host
