/*
 * Wires up the objects that the host and its module share. The logs are made first, because
 * BuildCommunicator passes both loggers on. It settles the broker record before handing it out,
 * then gives the same record, statistics and cache to the communicator and to its client factory.
 */
#include "host/app/communicatorbuilder.h"

#include "host/app/hostclientfactory.h"
#include "moduleserver/outbound/brokercache.h"
#include "moduleserver/outbound/brokerlist.h"
#include "moduleserver/shared/callstatistics.h"
#include "moduleserverlib/shared/subscriberlist.h"

namespace ovra::host {

using namespace ovra::moduleserverlib;

HostLogs MakeHostLogs(int level, std::shared_ptr<LogWriter> warnings, LineFormat format) {
  HostLogs logs;
  logs.writer = std::make_shared<LogWriter>(LogWriter::kThreadBytes, LogWriter::kFullWait,
                                            LogClock{}, format);
  logs.moduleLog = std::make_shared<Logger>(level, logs.writer, std::vector<std::string>{},
                                            std::move(warnings));
  logs.callLog = std::make_shared<Logger>(level, logs.writer);
  return logs;
}

std::shared_ptr<ModuleCommunicator> BuildCommunicator(
    const ModuleConnectionInfo& own, const std::vector<ModuleConnectionInfo>& brokers,
    const HostLogs& logs) {
  auto communicator = std::make_shared<ModuleCommunicator>();
  // An empty list throws std::out_of_range here, before anything is set on the communicator.
  ModuleConnection brokerConnection(brokers.at(0));
  if (brokers.size() > 1) {
    // The record lookups start from shares the list's pool of the first broker.
    auto list = std::make_shared<BrokerList>(brokers);
    // This assignment replaces the whole record, so the list must be attached after it, not
    // before.
    brokerConnection = list->InUse();
    brokerConnection.brokerList = list;
  }
  auto statistics = std::make_shared<CallStatistics>();
  auto cache = std::make_shared<BrokerCache>();
  communicator->SetBrokerConnection(brokerConnection);
  communicator->SetOwnConnection(ModuleConnection(own));
  communicator->SetInterfaceCallLog(logs.callLog);
  communicator->SetLogger(logs.moduleLog);
  communicator->SetCallStatistics(statistics);
  communicator->SetBrokerCache(cache);
  // Reuses the objects set above; separate ones would split the call statistics and the cached
  // broker data.
  communicator->SetClientFactory(
      std::make_shared<HostClientFactory>(brokerConnection, logs.callLog, statistics, cache));
  communicator->SetSubscribers(std::make_shared<SubscriberList>());
  return communicator;
}

}  // namespace ovra::host
