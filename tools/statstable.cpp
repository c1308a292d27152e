/*
 * Lays out call statistics as text, names padded on the left and counts right-aligned. Both table
 * functions measure the longest name first, then give that width to Row for heading and body
 * alike, so the columns line up.
 */
#include "statstable.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace ovra::tools {

namespace {

std::string Row(const std::string& name, const std::string& first, const std::string& second,
                size_t width) {
  char text[64];
  std::snprintf(text, sizeof text, " %10s %10s", first.c_str(), second.c_str());
  // The min keeps the unsigned subtraction from wrapping when a name exceeds width.
  std::string row = name + std::string(width - std::min(width, name.size()), ' ') + text;
  // An empty second column would otherwise leave eleven trailing blanks.
  row.erase(row.find_last_not_of(' ') + 1);
  return row + "\n";
}

}  // namespace

std::string StatisticsTable(const ModuleStatistics& statistics) {
  std::map<std::string, std::pair<int32_t, int32_t>> methods;
  // New entries start at zero, so a method seen only here shows 0 sent; repeated names add up.
  for (const StatisticDetails& detail : statistics.received_details) {
    methods[detail.name].first += detail.count;
  }
  for (const StatisticDetails& detail : statistics.sent_details) {
    methods[detail.name].second += detail.count;
  }
  size_t width = 6;
  for (const auto& [name, counts] : methods) width = std::max(width, name.size());
  std::string table = Row("method", "received", "sent", width);
  for (const auto& [name, counts] : methods) {
    table += Row(name, std::to_string(counts.first), std::to_string(counts.second), width);
  }
  // These come from the statistics' own totals, not from summing the rows.
  table += Row("total", std::to_string(statistics.received_calls),
               std::to_string(statistics.sent_calls), width);
  return table;
}

std::string CallerTable(const ModuleCallerStatistics& callers) {
  size_t width = 6;
  for (const CallerStatistics& caller : callers.callers) {
    // Six more for the colon and a five-digit port: "host:65535" takes 4 + 6 = 10.
    width = std::max(width, caller.caller.host.size() + 6);
  }
  std::string table = "callers of the module at port " + std::to_string(callers.port) + "\n";
  table += Row("caller", "calls", "", width);
  for (const CallerStatistics& caller : callers.callers) {
    table += Row(caller.caller.host + ":" + std::to_string(caller.caller.port),
                 std::to_string(caller.count), "", width);
  }
  if (callers.callers.empty()) table += "(none)\n";
  return table;
}

}  // namespace ovra::tools
