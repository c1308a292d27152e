// WatchdogResultInterfaceClientBase: sends the asynchronous answer to a
// watchdog ping (WatchdogResultInterface.Ping) to the pinging party, through
// the broker-routed call of InterfaceClient, tried once. Counted, but not
// written to the call log. Made by the host's client factory for one answer,
// used by one thread.
#pragma once

#include <memory>

#include "WatchdogResultInterface.h"
#include "moduleserver/outbound/interfaceclient.h"

namespace ovra::moduleserverlib {

class WatchdogResultInterfaceClientBase : public InterfaceClient<WatchdogResultInterfaceClient> {
 public:
  WatchdogResultInterfaceClientBase(const ModuleConnection& broker, const ModuleConnection& target,
                                    std::shared_ptr<Logger> callLog,
                                    std::shared_ptr<CallStatistics> statistics,
                                    std::shared_ptr<BrokerCache> brokerCache);

  void Ping(const RequestId& request_id);
};

}  // namespace ovra::moduleserverlib
