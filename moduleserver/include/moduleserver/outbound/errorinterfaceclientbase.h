// ErrorInterfaceClientBase: reports the errors of a request back to the
// module that sent it (ErrorInterface.Error), through the broker-routed,
// twice-tried call of InterfaceClient. Made for one report, used by one
// thread.
#pragma once

#include <memory>

#include "ErrorInterface.h"
#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/outbound/interfaceclient.h"

namespace ovra::moduleserverlib {

class ErrorInterfaceClientBase : public InterfaceClient<ErrorInterfaceClient> {
 public:
  ErrorInterfaceClientBase(const ModuleConnection& broker, const ModuleConnection& target,
                           std::shared_ptr<Logger> callLog,
                           std::shared_ptr<CallStatistics> statistics,
                           std::shared_ptr<BrokerCache> brokerCache);

  void Error(const RequestId& request_id, const ChainId& chain_id, const ErrorList& errors);

  // From now on a call connects once: a second attempt is made only when the
  // first ran on a pooled connection that had gone stale. For reports to an
  // address the calling party chose, where a new connection fails as the
  // one before it did.
  void ConnectOnce() { this->retryOnlyStale = true; }
};

}  // namespace ovra::moduleserverlib
