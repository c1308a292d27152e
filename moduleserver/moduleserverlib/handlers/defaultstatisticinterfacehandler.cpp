#include "moduleserverlib/handlers/defaultstatisticinterfacehandler.h"

#include "moduleserver/shared/callstatistics.h"

namespace ovra::moduleserverlib {

namespace {

// Entries follow the map's key order and are added behind whatever `details` already holds.
void AppendDetails(const std::map<std::string, int32_t>& counts,
                   std::vector<StatisticDetails>& details) {
  for (const auto& [name, count] : counts) {
    StatisticDetails entry;
    entry.name = name;
    entry.count = count;
    details.push_back(entry);
  }
}

}  // namespace

void DefaultStatisticInterfaceHandler::HandleGetStatistics(ModuleStatistics& result) {
  // The local pointer keeps the statistics alive once the temporary communicator pointer is
  // released.
  std::shared_ptr<CallStatistics> statistics = LockCommunicator()->GetCallStatistics();
  result.sent_calls = statistics->GetSentCalls();
  result.received_calls = statistics->GetReceivedCalls();
  AppendDetails(statistics->GetReceivedByName(), result.received_details);
  AppendDetails(statistics->GetSentByName(), result.sent_details);
}

void DefaultStatisticInterfaceHandler::HandleGetCallerStatistics(ModuleCallerStatistics& result) {
  // Held for the whole method, so port and caller counts come from the same communicator.
  std::shared_ptr<ModuleCommunicator> communicator = LockCommunicator();
  result.port = communicator->GetOwnConnection().info.port;
  for (const auto& [caller, count] : communicator->GetCallStatistics()->GetReceivedByCaller()) {
    CallerStatistics entry;
    entry.caller = caller;
    entry.count = count;
    result.callers.push_back(entry);
  }
}

}  // namespace ovra::moduleserverlib
