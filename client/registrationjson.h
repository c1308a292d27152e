// JSON texts of the operator views: a registration as
// {"name","host","port","mode"} (with its last health check when it has
// one), a registry change and a watch's answer, and call statistics. Peer bytes that are not
// UTF-8 are replaced (U+FFFD), so a text is always valid JSON. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "moduleserver_types.h"

namespace ovra::client {

// With `health`, also "healthy", "failures" and "checked_at" (ISO-8601 UTC
// to the millisecond, "2027-01-03T11:05:30.123Z").
std::string RegistrationJson(const ModuleConnectionInfo& record,
                             const RecordHealth* health = nullptr);

// How a removal's "host", "port" and "mode" are written: left out (a
// watch's answer) or as null (brokerctl's lines, each with the same keys).
enum class RemovedFields { kLeftOut, kNull };

// {"name","removed","host","port","mode","revision"}.
std::string ChangeJson(const RegistryChange& change, RemovedFields removed);

// {"revision","reset","changes":[...]}, each change as ChangeJson with
// RemovedFields::kLeftOut.
std::string WatchJson(const WatchAnswer& answer);

// Milliseconds since the Unix epoch as ISO-8601 UTC.
std::string IsoTime(int64_t ms);

// {"received_calls","sent_calls","received":{NAME:COUNT},"sent":{...},
//  "port","callers":[{"host","port","count"}]}
std::string StatisticsJson(const ModuleStatistics& statistics,
                           const ModuleCallerStatistics& callers);

}  // namespace ovra::client
