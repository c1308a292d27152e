// How brokerctl list shows a record's last health check, if it has one, in
// the HEALTH cell of its table (the JSON form is client::RegistrationJson's).
// A pure function.
#pragma once

#include <string>

#include "moduleserver_types.h"

namespace ovra::tools {

// "-" for a record that is not checked (null); else "healthy" or
// "unhealthy", followed by "(N)" when the last N checks failed.
std::string HealthCell(const RecordHealth* health);

}  // namespace ovra::tools
