// JSON texts of the operator views: a registration as
// {"name","host","port","mode"} and call statistics. Peer bytes that are not
// UTF-8 are replaced (U+FFFD), so a text is always valid JSON. Pure functions.
#pragma once

#include <string>

#include "moduleserver_types.h"

namespace ovra::host {

std::string RegistrationJson(const ModuleConnectionInfo& record);

// {"received_calls","sent_calls","received":{NAME:COUNT},"sent":{...},
//  "port","callers":[{"host","port","count"}]}
std::string StatisticsJson(const ModuleStatistics& statistics,
                           const ModuleCallerStatistics& callers);

}  // namespace ovra::host
