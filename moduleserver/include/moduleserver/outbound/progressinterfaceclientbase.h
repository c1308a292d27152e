// ProgressInterfaceClientBase: reports the progress of project and device
// operations (ProgressInterface), through the broker-routed, twice-tried call
// of its CallPolicy; the peer's RequestId is written into `result`. Made for
// one report, used by one thread.
#pragma once

#include <memory>

#include "ProgressInterface.h"
#include "moduleserver/outbound/callpolicy.h"

namespace ovra::moduleserverlib {

class ProgressInterfaceClientBase {
 public:
  ProgressInterfaceClientBase(const ModuleConnection& broker, const ModuleConnection& target,
                              std::shared_ptr<Logger> callLog,
                              std::shared_ptr<CallStatistics> statistics,
                              std::shared_ptr<BrokerCache> brokerCache);

  void SetProjectOperationProgress(RequestId& result, const Caller& caller,
                                   const ChainId& chain_id, const ProjectId& project_id,
                                   ProjectProgressOperation::type operation);

  void SetDeviceOperationProgress(RequestId& result, const Caller& caller,
                                  const ChainId& chain_id, const ServerId& server_id,
                                  ServerProgressOperation::type operation);

 private:
  CallPolicy<ProgressInterfaceClient> call;
};

}  // namespace ovra::moduleserverlib
