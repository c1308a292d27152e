// Routing the Thrift library's own diagnostics (accept failures, peers'
// protocol errors, ...) into the host's module log at WARNING_, as
// "Thrift: " + text, instead of standard error. Call once, before serving;
// the logger is kept for the rest of the process.
#pragma once

#include <memory>

#include "moduleserverlib/diagnostics/logger.h"

namespace ovra::host {

void RouteThriftOutput(std::shared_ptr<moduleserverlib::Logger> log);

}  // namespace ovra::host
