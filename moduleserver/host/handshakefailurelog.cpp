/*
 * Counts each failed handshake without a lock, then takes the mutex to decide whether the address
 * is new; only a first sight is logged with its reason. That warning is written after FirstFrom
 * has released the lock.
 */
#include "host/handshakefailurelog.h"

#include "moduleserverlib/diagnostics/logescape.h"
#include "moduleserverlib/wire/records.h"

namespace ovra::host {

using moduleserverlib::EscapeForLog;

HandshakeFailureLog::HandshakeFailureLog(std::shared_ptr<moduleserverlib::Logger> log)
    : log(std::move(log)) {}

void HandshakeFailureLog::Failed(const std::string& address, const std::string& reason) {
  failures.fetch_add(1, std::memory_order_relaxed);
  if (!FirstFrom(address)) return;
  log->Log(Severity::WARNING_,
           "TLS handshake with " + EscapeForLog(address) + " failed: " + EscapeForLog(reason));
}

bool HandshakeFailureLog::FirstFrom(const std::string& address) {
  // Addresses are numeric, but bounded all the same before they are kept.
  const std::string key = address.substr(0, moduleserverlib::kMaxHostBytes);
  moduleserverlib::Lock guard(lock);
  if (logged.count(key)) return false;
  // Known addresses returned above, so with 4096 remembered it is the 4097th distinct one that
  // gets here; it is not stored, which keeps the set bounded.
  if (logged.size() >= kMaxRemembered) {
    if (!full) {
      log->Log(Severity::WARNING_, "TLS handshakes failed from " + std::to_string(kMaxRemembered) +
                                       " addresses; failures from further addresses are not logged");
    }
    full = true;
    return false;
  }
  logged.insert(key);
  return true;
}

}  // namespace ovra::host
