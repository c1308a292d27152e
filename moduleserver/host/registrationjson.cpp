/*
 * Builds ordered JSON values from the broker's records and statistics and turns them into text
 * through Dump, so keys appear in the order written here.
 */
#include "host/registrationjson.h"

#include <nlohmann/json.hpp>

#include "host/registrationsource.h"

namespace ovra::host {

namespace {

using json = nlohmann::ordered_json;

std::string Dump(const json& value) {
  // Gives one line without indentation; the library's default error handler would throw on bytes
  // that are not UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Starts as an object so that no details give {} and not null; if a name occurs twice, the later
// count replaces the earlier.
json Counts(const std::vector<StatisticDetails>& details) {
  json counts = json::object();
  for (const StatisticDetails& detail : details) counts[detail.name] = detail.count;
  return counts;
}

}  // namespace

std::string RegistrationJson(const ModuleConnectionInfo& record) {
  return Dump({{"name", record.name},
               {"host", record.host},
               {"port", record.port},
               {"mode", ModeName(record.mode)}});
}

std::string StatisticsJson(const ModuleStatistics& statistics,
                           const ModuleCallerStatistics& callers) {
  // An explicit array, so that no callers give [].
  json callerList = json::array();
  for (const CallerStatistics& caller : callers.callers) {
    callerList.push_back(
        {{"host", caller.caller.host}, {"port", caller.caller.port}, {"count", caller.count}});
  }
  return Dump({{"received_calls", statistics.received_calls},
               {"sent_calls", statistics.sent_calls},
               {"received", Counts(statistics.received_details)},
               {"sent", Counts(statistics.sent_details)},
               {"port", callers.port},
               {"callers", callerList}});
}

}  // namespace ovra::host
