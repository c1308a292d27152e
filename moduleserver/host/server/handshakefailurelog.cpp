/*
 * Counts failed TLS handshakes by kind and writes a throttled warning for them. Every failure
 * reaches its counter before the throttle is asked, so the totals also include failures that get
 * no line. The counters are atomics and the throttle locks itself, so callers need no lock of
 * their own.
 */
#include "host/server/handshakefailurelog.h"

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/wire/records.h"

namespace ovra::host {

using moduleserverlib::EscapeForLog;

HandshakeFailureLog::HandshakeFailureLog(std::shared_ptr<moduleserverlib::Logger> log,
                                         const Clock& clock)
    : log(std::move(log)), lines(kWindow, kMaxRemembered, clock) {}

void HandshakeFailureLog::Failed(const std::string& address, Kind kind, const std::string& reason) {
  // The kind's value is the array index, so the enumerators must stay within 0 to kKinds.size() -
  // 1.
  failures[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  // Addresses are numeric, but bounded all the same before they are kept.
  const KeyedLogThrottle::Verdict verdict =
      lines.Count(address.substr(0, moduleserverlib::kMaxHostBytes));
  if (verdict.full) {
    log->Log(Severity::WARNING_, "TLS handshakes failed from " + std::to_string(kMaxRemembered) +
                                     " addresses; failures from further addresses are not logged");
  }
  if (!verdict.line) return;
  std::string line =
      "TLS handshake with " + EscapeForLog(address) + " failed: " + EscapeForLog(reason);
  // With a line at 0 s and five failures before 60 s, the next one at 60 s adds "; 5 more failed".
  if (verdict.unlogged > 0) {
    line += "; " + std::to_string(verdict.unlogged) + " more failed since the previous line";
  }
  log->Log(Severity::WARNING_, line);
}

// Each counter is loaded separately, so under concurrent failures the sum is no exact snapshot.
uint64_t HandshakeFailureLog::Failures() const {
  uint64_t total = 0;
  for (const Kind kind : kKinds) total += Failures(kind);
  return total;
}

uint64_t HandshakeFailureLog::Failures(Kind kind) const {
  return failures[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
}

const char* HandshakeFailureName(moduleserverlib::HandshakeFailure kind) {
  switch (kind) {
    case moduleserverlib::HandshakeFailure::kTimedOut: return "timeout";
    case moduleserverlib::HandshakeFailure::kClosed: return "closed";
    case moduleserverlib::HandshakeFailure::kCertificate: return "certificate";
    case moduleserverlib::HandshakeFailure::kProtocol: return "protocol";
  }
  return "protocol";
}

}  // namespace ovra::host
