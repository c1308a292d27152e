/*
 * Makes a new client for each request from the caller's host and port, and passes it the shared
 * objects held since construction.
 */
#include "host/app/hostclientfactory.h"

#include "moduleserver/outbound/watchdogresultinterfaceclientbase.h"

namespace ovra::host {

using moduleserverlib::ModuleConnection;

// The broker record is copied, so assigning to the caller's variable later does not change it
// here; the other three stay shared with their other holders.
HostClientFactory::HostClientFactory(const ModuleConnection& broker,
                                     std::shared_ptr<moduleserverlib::Logger> callLog,
                                     std::shared_ptr<moduleserverlib::CallStatistics> statistics,
                                     std::shared_ptr<moduleserverlib::BrokerCache> brokerCache)
    : broker(broker),
      callLog(std::move(callLog)),
      statistics(std::move(statistics)),
      brokerCache(std::move(brokerCache)) {}

std::shared_ptr<moduleserverlib::WatchdogResultInterfaceClientBase>
HostClientFactory::CreateWatchdogResultClient(const Caller& caller) {
  // The pinging party is known by its address only.
  ModuleConnectionInfo info;
  // Only host and port are filled in; the record's other fields, such as the name, keep their
  // defaults.
  info.host = caller.host;
  info.port = caller.port;
  return std::make_shared<moduleserverlib::WatchdogResultInterfaceClientBase>(
      broker, ModuleConnection(info), callLog, statistics, brokerCache);
}

}  // namespace ovra::host
