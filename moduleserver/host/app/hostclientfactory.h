// HostClientFactory: makes the client that answers a watchdog ping at the
// pinging party's address, through the communicator's broker record, call
// log, statistics and broker cache (so answers to one address share a pool).
// Immutable after construction; callable from any thread.
#pragma once

#include <memory>

#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/outbound/brokercache.h"
#include "moduleserverlib/outbound/clientfactory.h"
#include "moduleserver/outbound/moduleconnection.h"
#include "moduleserver/shared/callstatistics.h"

namespace ovra::host {

class HostClientFactory : public moduleserverlib::ClientFactory {
 public:
  HostClientFactory(const moduleserverlib::ModuleConnection& broker,
                    std::shared_ptr<moduleserverlib::Logger> callLog,
                    std::shared_ptr<moduleserverlib::CallStatistics> statistics,
                    std::shared_ptr<moduleserverlib::BrokerCache> brokerCache);

  std::shared_ptr<moduleserverlib::WatchdogResultInterfaceClientBase> CreateWatchdogResultClient(
      const Caller& caller) override;

 private:
  const moduleserverlib::ModuleConnection broker;
  const std::shared_ptr<moduleserverlib::Logger> callLog;
  const std::shared_ptr<moduleserverlib::CallStatistics> statistics;
  const std::shared_ptr<moduleserverlib::BrokerCache> brokerCache;
};

}  // namespace ovra::host
