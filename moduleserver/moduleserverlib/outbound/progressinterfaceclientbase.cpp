#include "moduleserver/outbound/progressinterfaceclientbase.h"

namespace ovra::moduleserverlib {

ProgressInterfaceClientBase::ProgressInterfaceClientBase(const ModuleConnection& broker,
                                                         const ModuleConnection& target,
                                                         std::shared_ptr<Logger> callLog,
                                                         std::shared_ptr<CallStatistics> statistics,
                                                         std::shared_ptr<BrokerCache> brokerCache)
    : InterfaceClient(broker, target, "ProgressInterface", std::move(callLog),
                      std::move(statistics), std::move(brokerCache)) {}

void ProgressInterfaceClientBase::SetProjectOperationProgress(
    RequestId& result, const Caller& caller, const ChainId& chain_id, const ProjectId& project_id,
    ProjectProgressOperation::type operation) {
  const Caller sent = SentCaller(caller);
  Call(
      "ovra::moduleserverlib::ProgressInterfaceClientBase::SetProjectOperationProgress",
      "SetProjectOperationProgress",
      [&](ProgressInterfaceClient& client) {
        client.SetProjectOperationProgress(result, sent, chain_id, project_id, operation);
      },
      [&](InterfaceLogger& log) {
        log.LogOutgoing("SetProjectOperationProgress");
        log.LogRequest(result);
        log.LogCaller(sent);
        log.LogChain(chain_id);
        log.LogProject(project_id);
        log.LogProjectOperation(operation);
      });
}

void ProgressInterfaceClientBase::SetDeviceOperationProgress(
    RequestId& result, const Caller& caller, const ChainId& chain_id, const ServerId& server_id,
    ServerProgressOperation::type operation) {
  const Caller sent = SentCaller(caller);
  Call(
      "ovra::moduleserverlib::ProgressInterfaceClientBase::SetDeviceOperationProgress",
      "SetDeviceOperationProgress",
      [&](ProgressInterfaceClient& client) {
        client.SetDeviceOperationProgress(result, sent, chain_id, server_id, operation);
      },
      [&](InterfaceLogger& log) {
        log.LogOutgoing("SetDeviceOperationProgress");
        log.LogRequest(result);
        log.LogCaller(sent);
        log.LogChain(chain_id);
        log.LogServer(server_id);
        log.LogServerOperation(operation);
      });
}

}  // namespace ovra::moduleserverlib
