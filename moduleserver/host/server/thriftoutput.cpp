#include "host/server/thriftoutput.h"

#include <thrift/TOutput.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/logthrottle.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::host {

namespace {

using moduleserverlib::LogThrottle;

constexpr size_t kMaxReasonBytes = 80;
// Diagnostics with throttles of their own; the library has a few dozen, and
// any beyond share one.
constexpr size_t kMaxReasons = 64;

class ThriftThrottles {
 public:
  LogThrottle& For(std::string_view reason) {
    moduleserverlib::Lock<moduleserverlib::Mutex> guard(lock);
    auto found = byReason.find(reason);
    if (found != byReason.end()) return found->second;
    if (byReason.size() >= kMaxReasons) return others;
    return byReason.try_emplace(std::string(reason)).first->second;
  }

 private:
  moduleserverlib::Mutex lock;
  // Node based: a throttle stays where it is while others are added.
  std::map<std::string, LogThrottle, std::less<>> byReason GUARDED_BY(lock);
  LogThrottle others;
};

// Set once before any server thread exists and never changed afterwards, so
// the server threads read it without a lock.
std::shared_ptr<moduleserverlib::Logger>& RoutedLog() {
  static std::shared_ptr<moduleserverlib::Logger> log;
  return log;
}

ThriftThrottles& Throttles() {
  static ThriftThrottles throttles;
  return throttles;
}

void WriteToLog(const char* text) {
  const std::string_view given(text);
  const uint64_t events = Throttles().For(ThriftReason(given)).Count();
  if (events == 0) return;
  // The library's diagnostics quote what peers sent (names, lengths).
  RoutedLog()->Log(Severity::DEBUG_, moduleserverlib::ThrottledText(
                                         "Thrift: " + moduleserverlib::EscapeForLog(
                                                          MendedThriftText(given),
                                                          moduleserverlib::kLoggedMessageBytes),
                                         events));
}

}  // namespace

std::string MendedThriftText(std::string_view text) {
  static constexpr std::string_view kUnfilled = "%f ms: Unknown error ";
  const size_t at = text.find(kUnfilled);
  if (at == std::string_view::npos) return std::string(text);
  const size_t digits = at + kUnfilled.size();
  size_t end = digits;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == digits) return std::string(text);
  std::string mended(text.substr(0, at));
  mended.append(text.substr(digits, end - digits)).append(" ms").append(text.substr(end));
  return mended;
}

std::string_view ThriftReason(std::string_view text) {
  const size_t end = std::min({text.find(" <"), text.find(": "), kMaxReasonBytes, text.size()});
  return text.substr(0, end);
}

void RouteThriftOutput(std::shared_ptr<moduleserverlib::Logger> log) {
  RoutedLog() = std::move(log);
  apache::thrift::GlobalOutput.setOutputFunction(WriteToLog);
}

}  // namespace ovra::host
