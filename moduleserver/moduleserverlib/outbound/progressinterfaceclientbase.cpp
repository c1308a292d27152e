#include "moduleserver/outbound/progressinterfaceclientbase.h"

namespace ovra::moduleserverlib {

ProgressInterfaceClientBase::ProgressInterfaceClientBase(const ModuleConnection& broker,
                                                         const ModuleConnection& target,
                                                         std::shared_ptr<Logger> callLog,
                                                         std::shared_ptr<CallStatistics> statistics,
                                                         std::shared_ptr<BrokerCache> brokerCache)
    : call(broker, target, "ProgressInterface", "ovra::moduleserverlib::ProgressInterfaceClientBase",
           std::move(callLog), std::move(statistics), std::move(brokerCache)) {}

void ProgressInterfaceClientBase::SetProjectOperationProgress(
    RequestId& result, const Caller& caller, const ChainId& chain_id, const ProjectId& project_id,
    ProjectProgressOperation::type operation) {
  call.Send("SetProjectOperationProgress", &ProgressInterfaceClient::SetProjectOperationProgress,
            result, call.SentCaller(caller), chain_id, project_id, operation);
}

void ProgressInterfaceClientBase::SetDeviceOperationProgress(
    RequestId& result, const Caller& caller, const ChainId& chain_id, const ServerId& server_id,
    ServerProgressOperation::type operation) {
  call.Send("SetDeviceOperationProgress", &ProgressInterfaceClient::SetDeviceOperationProgress,
            result, call.SentCaller(caller), chain_id, server_id, operation);
}

}  // namespace ovra::moduleserverlib
