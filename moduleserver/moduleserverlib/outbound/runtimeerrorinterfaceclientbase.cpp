#include "moduleserver/outbound/runtimeerrorinterfaceclientbase.h"

namespace ovra::moduleserverlib {

RuntimeErrorInterfaceClientBase::RuntimeErrorInterfaceClientBase(
    const ModuleConnection& broker, const ModuleConnection& target,
    std::shared_ptr<Logger> callLog, std::shared_ptr<CallStatistics> statistics,
    std::shared_ptr<BrokerCache> brokerCache)
    : call(broker, target, "RuntimeErrorInterface",
           "ovra::moduleserverlib::RuntimeErrorInterfaceClientBase", std::move(callLog),
           std::move(statistics), std::move(brokerCache)) {}

void RuntimeErrorInterfaceClientBase::SetDashboardError(RequestId& result, const Caller& caller,
                                                        const ChainId& chain_id,
                                                        const std::string& id,
                                                        const ErrorList& errors) {
  call.Send("SetDashboardError", &RuntimeErrorInterfaceClient::SetDashboardError, result,
            call.SentCaller(caller), chain_id, NamedText{"id", id}, errors);
}

void RuntimeErrorInterfaceClientBase::SetProjectError(RequestId& result, const Caller& caller,
                                                      const ChainId& chain_id,
                                                      const ProjectId& project_id,
                                                      const ErrorList& errors) {
  call.Send("SetProjectError", &RuntimeErrorInterfaceClient::SetProjectError, result,
            call.SentCaller(caller), chain_id, project_id, errors);
}

void RuntimeErrorInterfaceClientBase::SetDeviceError(RequestId& result, const Caller& caller,
                                                     const ChainId& chain_id,
                                                     const ServerId& server_id,
                                                     const ErrorList& errors) {
  call.Send("SetDeviceError", &RuntimeErrorInterfaceClient::SetDeviceError, result,
            call.SentCaller(caller), chain_id, server_id, errors);
}

}  // namespace ovra::moduleserverlib
