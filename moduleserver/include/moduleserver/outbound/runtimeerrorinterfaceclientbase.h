// RuntimeErrorInterfaceClientBase: reports runtime errors of the dashboard,
// a project or a device (RuntimeErrorInterface), through the broker-routed,
// twice-tried call of its CallPolicy; the peer's RequestId is written into
// `result`. Made for one report, used by one thread.
#pragma once

#include <memory>
#include <string>

#include "RuntimeErrorInterface.h"
#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/outbound/callpolicy.h"

namespace ovra::moduleserverlib {

class RuntimeErrorInterfaceClientBase {
 public:
  RuntimeErrorInterfaceClientBase(const ModuleConnection& broker, const ModuleConnection& target,
                                  std::shared_ptr<Logger> callLog,
                                  std::shared_ptr<CallStatistics> statistics,
                                  std::shared_ptr<BrokerCache> brokerCache);

  void SetDashboardError(RequestId& result, const Caller& caller, const ChainId& chain_id,
                         const std::string& id, const ErrorList& errors);

  void SetProjectError(RequestId& result, const Caller& caller, const ChainId& chain_id,
                       const ProjectId& project_id, const ErrorList& errors);

  void SetDeviceError(RequestId& result, const Caller& caller, const ChainId& chain_id,
                      const ServerId& server_id, const ErrorList& errors);

 private:
  CallPolicy<RuntimeErrorInterfaceClient> call;
};

}  // namespace ovra::moduleserverlib
