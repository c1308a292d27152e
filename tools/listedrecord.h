// How brokerctl list shows a record with its last health check, if it has
// one: the HEALTH cell of the table and the JSON object. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "moduleserver_types.h"

namespace ovra::tools {

// "-" for a record that is not checked (null); else "healthy" or
// "unhealthy", followed by "(N)" when the last N checks failed.
std::string HealthCell(const RecordHealth* health);

// The registration's JSON object ({"name","host","port","mode"}), with
// "healthy", "failures" and "checked_at" (UTC, RFC 3339 with milliseconds)
// when it is checked.
std::string ListedRecordJson(const ModuleConnectionInfo& record, const RecordHealth* health);

// `ms` since the Unix epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string UtcTime(int64_t ms);

}  // namespace ovra::tools
