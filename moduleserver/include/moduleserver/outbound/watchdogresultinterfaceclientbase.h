// WatchdogResultInterfaceClientBase: sends the asynchronous answer to a
// watchdog ping (WatchdogResultInterface.Ping) to the pinging party, through
// the broker-routed call of its CallPolicy, connecting once (see
// CallPolicy::ConnectOnce). Counted, but not written to the call log
// (`callLog` is not used). Made by the host's client factory for one answer,
// used by one thread.
#pragma once

#include <memory>

#include "WatchdogResultInterface.h"
#include "moduleserver/outbound/callpolicy.h"

namespace ovra::moduleserverlib {

class WatchdogResultInterfaceClientBase {
 public:
  WatchdogResultInterfaceClientBase(const ModuleConnection& broker, const ModuleConnection& target,
                                    std::shared_ptr<Logger> callLog,
                                    std::shared_ptr<CallStatistics> statistics,
                                    std::shared_ptr<BrokerCache> brokerCache);

  void Ping(const RequestId& request_id);

 private:
  CallPolicy<WatchdogResultInterfaceClient> call;
};

}  // namespace ovra::moduleserverlib
