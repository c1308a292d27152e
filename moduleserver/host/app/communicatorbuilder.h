// Building what the host shares with its module: the two logs (module log and
// interface call log, two Loggers over one LogWriter, so that the host's one
// writing thread puts the lines of both out in time-stamp order) and the
// ModuleCommunicator with every shared object set. Used once at start-up, on
// the host's thread.
#pragma once

#include <memory>
#include <vector>

#include "moduleserver_types.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/diagnostics/logwriter.h"
#include "moduleserver/modulecommunicator.h"

namespace ovra::host {

struct HostLogs {
  std::shared_ptr<moduleserverlib::LogWriter> writer;
  std::shared_ptr<moduleserverlib::Logger> moduleLog;
  std::shared_ptr<moduleserverlib::Logger> callLog;
};

// The module log copies its WARNING_-or-worse records to `warnings` when given.
HostLogs MakeHostLogs(int level, std::shared_ptr<moduleserverlib::LogWriter> warnings = nullptr,
                      moduleserverlib::LineFormat format = moduleserverlib::LineFormat::kPlain);

// The communicator for a module reached at `own`, whose brokers are
// `brokers` (not empty; the first is the broker record, with a BrokerList of
// all when there are several): both connection records, the logs, new call
// statistics, broker cache, subscriber list and a HostClientFactory.
std::shared_ptr<moduleserverlib::ModuleCommunicator> BuildCommunicator(
    const ModuleConnectionInfo& own, const std::vector<ModuleConnectionInfo>& brokers,
    const HostLogs& logs);

}  // namespace ovra::host
