#include "statstable.h"

#include <map>
#include <utility>
#include <vector>

#include "texttable.h"

namespace ovra::tools {

std::string StatisticsTable(const ModuleStatistics& statistics) {
  std::map<std::string, std::pair<int32_t, int32_t>> methods;
  for (const StatisticDetails& detail : statistics.received_details) {
    methods[detail.name].first += detail.count;
  }
  for (const StatisticDetails& detail : statistics.sent_details) {
    methods[detail.name].second += detail.count;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& [name, counts] : methods) {
    rows.push_back({name, std::to_string(counts.first), std::to_string(counts.second)});
  }
  rows.push_back({"total", std::to_string(statistics.received_calls),
                  std::to_string(statistics.sent_calls)});
  return TextTable({{"method"}, {"received", true}, {"sent", true}}, rows);
}

std::string CallerTable(const ModuleCallerStatistics& callers) {
  std::vector<std::vector<std::string>> rows;
  for (const CallerStatistics& caller : callers.callers) {
    rows.push_back({caller.caller.host + ":" + std::to_string(caller.caller.port),
                    std::to_string(caller.count)});
  }
  std::string table = "callers of the module at port " + std::to_string(callers.port) + "\n" +
                      TextTable({{"caller"}, {"calls", true}}, rows);
  if (callers.callers.empty()) table += "(none)\n";
  return table;
}

}  // namespace ovra::tools
