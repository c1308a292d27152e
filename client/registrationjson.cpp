/*
 * Builds JSON values from the Thrift structs with small helpers, then turns them into text through
 * Dump. The values are ordered_json, so keys appear in the order the code adds them, and moving a
 * line changes the output.
 */
#include "client/registrationjson.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "client/registrationsource.h"

namespace ovra::client {

namespace {

using json = nlohmann::ordered_json;

std::string Dump(const json& value) {
  // An indent of -1 gives a single line, and false leaves non-ASCII characters unescaped. The
  // replace handler matters: the default one throws on bytes that are not valid UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json Counts(const std::vector<StatisticDetails>& details) {
  // Made an object up front so that no details give {} and not null. If a name occurs twice, the
  // later count wins.
  json counts = json::object();
  for (const StatisticDetails& detail : details) counts[detail.name] = detail.count;
  return counts;
}

json Registration(const ModuleConnectionInfo& record) {
  return {{"name", record.name},
          {"host", record.host},
          {"port", record.port},
          {"mode", ModeName(record.mode)}};
}

json Change(const RegistryChange& change, RemovedFields removed) {
  json value = {{"name", change.name}, {"removed", change.removed}};
  if (!change.removed) {
    value["host"] = change.record.host;
    value["port"] = change.record.port;
    value["mode"] = ModeName(change.record.mode);
  } else if (removed == RemovedFields::kNull) {
    // Nulls keep the set of keys the same for removals and stores; with kLeftOut the three keys
    // are missing.
    value["host"] = nullptr;
    value["port"] = nullptr;
    value["mode"] = nullptr;
  }
  // Added after the branches so that it comes last in each form.
  value["revision"] = change.revision;
  return value;
}

}  // namespace

std::string RegistrationJson(const ModuleConnectionInfo& record, const RecordHealth* health) {
  json value = Registration(record);
  // A null `health` leaves the three keys out, which tells "not checked" from "unhealthy".
  if (health) {
    value["healthy"] = health->healthy;
    value["failures"] = health->failures;
    value["checked_at"] = IsoTime(health->checked_at_ms);
  }
  return Dump(value);
}

std::string ChangeJson(const RegistryChange& change, RemovedFields removed) {
  return Dump(Change(change, removed));
}

std::string WatchJson(const WatchAnswer& answer) {
  // Starts as an array so that an answer without changes is written as [].
  json changes = json::array();
  for (const RegistryChange& change : answer.changes) {
    changes.push_back(Change(change, RemovedFields::kLeftOut));
  }
  return Dump({{"revision", answer.revision}, {"reset", answer.reset}, {"changes", changes}});
}

std::string IsoTime(int64_t ms) {
  // Rounds down, also before 1970, so the milliseconds below stay in 0 to 999. For ms = -1, (-1 -
  // 999) / 1000 is -1 second and the rest is -1 + 1000 = 999, giving 1969-12-31T23:59:59.999Z.
  // Plain division would give second 0 and a rest of -1.
  const auto seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm utc{};
  // gmtime_r writes into the caller's tm, where gmtime would use a buffer shared between threads.
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms - static_cast<int64_t>(seconds) * 1000));
  return text;
}

// Merges two answers into one object: `port` and the caller list come from `callers`, the rest
// from `statistics`.
std::string StatisticsJson(const ModuleStatistics& statistics,
                           const ModuleCallerStatistics& callers) {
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

}  // namespace ovra::client
