#include "moduleserver/outbound/errorinterfaceclientbase.h"

namespace ovra::moduleserverlib {

ErrorInterfaceClientBase::ErrorInterfaceClientBase(const ModuleConnection& broker,
                                                   const ModuleConnection& target,
                                                   std::shared_ptr<Logger> callLog,
                                                   std::shared_ptr<CallStatistics> statistics,
                                                   std::shared_ptr<BrokerCache> brokerCache)
    : InterfaceClient(broker, target, "ErrorInterface", std::move(callLog),
                      std::move(statistics), std::move(brokerCache)) {}

void ErrorInterfaceClientBase::Error(const RequestId& request_id, const ChainId& chain_id,
                                     const ErrorList& errors) {
  Call(
      "ovra::moduleserverlib::ErrorInterfaceClientBase::Error", "Error",
      [&](ErrorInterfaceClient& client) { client.Error(request_id, chain_id, errors); },
      [&](InterfaceLogger& log) {
        log.LogOutgoing("Error");
        log.LogRequest(request_id);
        log.LogChain(chain_id);
        log.LogErrorList("errors", errors);
      });
}

}  // namespace ovra::moduleserverlib
