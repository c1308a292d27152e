/*
 * Counts each closure under its reason and, when the throttle lets it, writes a line about it.
 * Note takes the running total from the atomic counter, asks the throttle by address and reason,
 * and has Text word the line from the limits copied at construction. Count reads the same counters
 * without a lock. A new reason needs a label, a case in Text and a larger kCloseReasons.
 */
#include "host/server/connectionclosures.h"

#include "moduleserver_types.h"
#include "moduleserver/diagnostics/logescape.h"

namespace ovra::host {

namespace {
constexpr std::chrono::minutes kLinePeriod(1);
constexpr size_t kRemembered = 4096;  // addresses and reasons

std::string Ms(int ms) { return std::to_string(ms) + " ms"; }
}  // namespace

const char* ReasonLabel(CloseReason reason) {
  // Indexed by the enum's value, so the order must be that of CloseReason. With kCloseReasons
  // raised but no label added, the last entry would be a null pointer.
  static constexpr const char* kLabels[kCloseReasons] = {
      "none",         "connection_cap", "address_cap",    "address_full",
      "idle_timeout", "message_timeout", "send_timeout",  "message_size",
      "string_size",  "container_size", "pending_bytes"};
  return kLabels[static_cast<size_t>(reason)];
}

ConnectionClosures::ConnectionClosures(const ServerLimits& limits,
                                       std::shared_ptr<moduleserverlib::Logger> log)
    : limits(limits), log(std::move(log)), lines(kLinePeriod, kRemembered) {}

void ConnectionClosures::Note(CloseReason reason, const std::string& peer, int64_t size) {
  if (reason == CloseReason::kNone) return;
  // Counted before the throttle is asked, so closures that get no line still show in the next
  // line's total. With 4 before, this one gets 5; concurrent callers get different numbers.
  const uint64_t count = ++counts[static_cast<size_t>(reason)];
  // Without a logger the throttle is not asked at all.
  if (!log || !lines.Count(peer + ' ' + ReasonLabel(reason)).line) return;
  const int severity = reason == CloseReason::kIdleTimeout ? Severity::DEBUG_ : Severity::WARNING_;
  // The peer is escaped for the line alone; the throttle's key holds it as given.
  log->Log(severity, Text(reason, moduleserverlib::EscapeForLog(peer), size, count));
}

uint64_t ConnectionClosures::Count(CloseReason reason) const {
  return counts[static_cast<size_t>(reason)].load();
}

// `size` changes its unit with the reason: connections for the caps, elements for a container,
// bytes for the others. The idle time-out prints its limit instead and ignores `size`.
std::string ConnectionClosures::Text(CloseReason reason, const std::string& peer, int64_t size,
                                     uint64_t count) const {
  const std::string n = std::to_string(size);
  const std::string from = "Closed a connection from " + peer + ": ";
  std::string text;
  switch (reason) {
    case CloseReason::kConnectionCap:
      text = "Closed the connection idle the longest, from " + peer + ": all " + n +
             " connections are taken";
      break;
    case CloseReason::kAddressCap:
      text = "Closed the connection idle the longest, from " + peer + ": the address holds " + n +
             " connections";
      break;
    case CloseReason::kAddressFull:
      text = from + "the address holds " + n + " connections";
      break;
    case CloseReason::kIdleTimeout:
      text = from + "silent for " + Ms(limits.idleTimeoutMs) + " (--idle-timeout)";
      break;
    case CloseReason::kMessageTimeout:
      text = from + "its message did not arrive whole within " + Ms(limits.messageTimeoutMs) +
             " (--message-timeout); " + n + " bytes had arrived";
      break;
    case CloseReason::kSendTimeout:
      text = from + "its reply of " + n + " bytes was not taken within " +
             Ms(limits.sendTimeoutMs) + " (--send-timeout)";
      break;
    case CloseReason::kMessageSize:
      text = from + "a message longer than " + std::to_string(limits.maxMessageSize) +
             " bytes (--max-message-size); " + n + " bytes had arrived";
      break;
    case CloseReason::kStringSize:
      text = from + "a string of " + n + " bytes, longer than " +
             std::to_string(limits.maxStringSize) + " (--max-string-size)";
      break;
    case CloseReason::kContainerSize:
      text = from + "a list, set or map of " + n + " elements, more than " +
             std::to_string(limits.maxContainerSize) + " (--max-container-size)";
      break;
    case CloseReason::kPendingBytes:
      text = from + "it held " + n + " bytes, the most when all connections held more than " +
             std::to_string(limits.maxPendingBytes) + " (--max-pending-bytes)";
      break;
    case CloseReason::kNone:
      break;
  }
  return text + " (" + std::to_string(count) + " so far)";
}

}  // namespace ovra::host
