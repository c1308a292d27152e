// ErrorInterfaceClientBase: reports the errors of a request back to the
// module that sent it (ErrorInterface.Error), through the broker-routed,
// twice-tried call of its CallPolicy. Made for one report, used by one
// thread.
#pragma once

#include <memory>

#include "ErrorInterface.h"
#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/outbound/callpolicy.h"

namespace ovra::moduleserverlib {

class ErrorInterfaceClientBase {
 public:
  ErrorInterfaceClientBase(const ModuleConnection& broker, const ModuleConnection& target,
                           std::shared_ptr<Logger> callLog,
                           std::shared_ptr<CallStatistics> statistics,
                           std::shared_ptr<BrokerCache> brokerCache);

  void Error(const RequestId& request_id, const ChainId& chain_id, const ErrorList& errors);

  // From now on a call connects once (see CallPolicy::ConnectOnce): for
  // reports to an address the calling party chose.
  void ConnectOnce() { call.ConnectOnce(); }

 private:
  CallPolicy<ErrorInterfaceClient> call;
};

}  // namespace ovra::moduleserverlib
