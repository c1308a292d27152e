#include "moduleserver/outbound/runtimeerrorinterfaceclientbase.h"

namespace ovra::moduleserverlib {

RuntimeErrorInterfaceClientBase::RuntimeErrorInterfaceClientBase(
    const ModuleConnection& broker, const ModuleConnection& target,
    std::shared_ptr<Logger> callLog, std::shared_ptr<CallStatistics> statistics,
    std::shared_ptr<BrokerCache> brokerCache)
    : InterfaceClient(broker, target, "RuntimeErrorInterface", std::move(callLog),
                      std::move(statistics), std::move(brokerCache)) {}

void RuntimeErrorInterfaceClientBase::SetDashboardError(RequestId& result, const Caller& caller,
                                                        const ChainId& chain_id,
                                                        const std::string& id,
                                                        const ErrorList& errors) {
  const Caller sent = SentCaller(caller);
  Call(
      "ovra::moduleserverlib::RuntimeErrorInterfaceClientBase::SetDashboardError",
      "SetDashboardError",
      [&](RuntimeErrorInterfaceClient& client) {
        client.SetDashboardError(result, sent, chain_id, id, errors);
      },
      [&](InterfaceLogger& log) {
        log.LogOutgoing("SetDashboardError");
        log.LogRequest(result);
        log.LogCaller(sent);
        log.LogChain(chain_id);
        log.LogParameter("id", id);
        log.LogErrorList("errors", errors);
      });
}

void RuntimeErrorInterfaceClientBase::SetProjectError(RequestId& result, const Caller& caller,
                                                      const ChainId& chain_id,
                                                      const ProjectId& project_id,
                                                      const ErrorList& errors) {
  const Caller sent = SentCaller(caller);
  Call(
      "ovra::moduleserverlib::RuntimeErrorInterfaceClientBase::SetProjectError",
      "SetProjectError",
      [&](RuntimeErrorInterfaceClient& client) {
        client.SetProjectError(result, sent, chain_id, project_id, errors);
      },
      [&](InterfaceLogger& log) {
        log.LogOutgoing("SetProjectError");
        log.LogRequest(result);
        log.LogCaller(sent);
        log.LogChain(chain_id);
        log.LogProject(project_id);
        log.LogErrorList("errors", errors);
      });
}

void RuntimeErrorInterfaceClientBase::SetDeviceError(RequestId& result, const Caller& caller,
                                                     const ChainId& chain_id,
                                                     const ServerId& server_id,
                                                     const ErrorList& errors) {
  const Caller sent = SentCaller(caller);
  Call(
      "ovra::moduleserverlib::RuntimeErrorInterfaceClientBase::SetDeviceError", "SetDeviceError",
      [&](RuntimeErrorInterfaceClient& client) {
        client.SetDeviceError(result, sent, chain_id, server_id, errors);
      },
      [&](InterfaceLogger& log) {
        log.LogOutgoing("SetDeviceError");
        log.LogRequest(result);
        log.LogCaller(sent);
        log.LogChain(chain_id);
        log.LogServer(server_id);
        log.LogErrorList("errors", errors);
      });
}

}  // namespace ovra::moduleserverlib
