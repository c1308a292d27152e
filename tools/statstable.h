// The text tables brokerctl prints for StatisticInterface's answers: calls
// per method (received and sent side by side, with totals) and calls per
// calling module, escaped (see texttable.h). Pure functions.
#pragma once

#include <string>

#include "moduleserver_types.h"

namespace ovra::tools {

std::string StatisticsTable(const ModuleStatistics& statistics);
std::string CallerTable(const ModuleCallerStatistics& callers);

}  // namespace ovra::tools
