#include "listedrecord.h"

#include <time.h>

#include <array>
#include <cstdio>

#include "host/client/registrationjson.h"

namespace ovra::tools {

std::string HealthCell(const RecordHealth* health) {
  if (health == nullptr) return "-";
  std::string cell = health->healthy ? "healthy" : "unhealthy";
  if (health->failures > 0) cell += "(" + std::to_string(health->failures) + ")";
  return cell;
}

std::string ListedRecordJson(const ModuleConnectionInfo& record, const RecordHealth* health) {
  std::string json = host::RegistrationJson(record);
  if (health == nullptr) return json;
  json.pop_back();  // the object's closing brace: the health fields go before it
  json += std::string(",\"healthy\":") + (health->healthy ? "true" : "false") +
          ",\"failures\":" + std::to_string(health->failures) + ",\"checked_at\":\"" +
          UtcTime(health->checked_at_ms) + "\"}";
  return json;
}

std::string UtcTime(int64_t ms) {
  // Floor division, so that a time before the epoch keeps its milliseconds
  // positive.
  int64_t seconds = ms / 1000;
  int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const time_t whole = static_cast<time_t>(seconds);
  struct tm parts {};
  std::array<char, 64> text{};
  if (gmtime_r(&whole, &parts) == nullptr ||
      strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
    return std::to_string(ms);
  }
  std::array<char, 8> fraction{};
  std::snprintf(fraction.data(), fraction.size(), ".%03dZ", static_cast<int>(millis));
  return std::string(text.data()) + fraction.data();
}

}  // namespace ovra::tools
