/*
 * Counts failed TLS handshakes by kind and decides which of them earn a log line. A failure first
 * raises an atomic counter, then is looked up in a mutex-guarded map of peer addresses, which
 * yields either nothing or the number of suppressed failures to mention. Only in the second case
 * is a line about that peer built, after the mutex is released.
 */
#include "host/handshakefailurelog.h"

#include "moduleserverlib/diagnostics/logescape.h"
#include "moduleserverlib/wire/records.h"

namespace ovra::host {

using moduleserverlib::EscapeForLog;

HandshakeFailureLog::HandshakeFailureLog(std::shared_ptr<moduleserverlib::Logger> log, Clock clock)
    : log(std::move(log)), clock(std::move(clock)) {}

void HandshakeFailureLog::Failed(const std::string& address, Kind kind, const std::string& reason) {
  // Counted before the throttle, so the totals include failures that get no line.
  failures[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  const std::optional<uint64_t> unlogged = Due(address);
  if (!unlogged) return;
  std::string line =
      "TLS handshake with " + EscapeForLog(address) + " failed: " + EscapeForLog(reason);
  if (*unlogged > 0) {
    line += "; " + std::to_string(*unlogged) + " more failed since the previous line";
  }
  log->Log(Severity::WARNING_, line);
}

uint64_t HandshakeFailureLog::Failures() const {
  uint64_t total = 0;
  for (const Kind kind : kKinds) total += Failures(kind);
  return total;
}

uint64_t HandshakeFailureLog::Failures(Kind kind) const {
  return failures[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
}

std::optional<uint64_t> HandshakeFailureLog::Due(const std::string& address) {
  // Addresses are numeric, but bounded all the same before they are kept.
  const std::string key = address.substr(0, moduleserverlib::kMaxHostBytes);
  const auto now = clock();
  moduleserverlib::Lock guard(lock);
  if (const auto found = logged.find(key); found != logged.end()) {
    Logged& entry = found->second;
    // The clock was read before the lock, so another thread may have stored a later time; the
    // negative difference then counts as inside the window.
    if (now - entry.at < kWindow) {
      ++entry.unlogged;
      return std::nullopt;
    }
    const uint64_t unlogged = entry.unlogged;
    // After a line at 0 s, failures at 10 s and 59 s raise the count to 2; one at 60 s returns 2
    // and opens a new window.
    entry = {now, 0};
    return unlogged;
  }
  if (!Room(now)) {
    if (!fullSaid || now - *fullSaid >= kWindow) {
      log->Log(Severity::WARNING_, "TLS handshakes failed from " + std::to_string(kMaxRemembered) +
                                       " addresses; failures from further addresses are not logged");
      fullSaid = now;
    }
    return std::nullopt;
  }
  logged.emplace(key, Logged{now, 0});
  return 0;
}

bool HandshakeFailureLog::Room(std::chrono::steady_clock::time_point now) {
  if (logged.size() < kMaxRemembered) return true;
  // Scans the map only at the limit. An erased address starts again as a first failure.
  std::erase_if(logged, [&](const auto& entry) { return now - entry.second.at >= kWindow; });
  return logged.size() < kMaxRemembered;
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
