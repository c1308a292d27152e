#include "moduleserver/outbound/errorinterfaceclientbase.h"

namespace ovra::moduleserverlib {

ErrorInterfaceClientBase::ErrorInterfaceClientBase(const ModuleConnection& broker,
                                                   const ModuleConnection& target,
                                                   std::shared_ptr<Logger> callLog,
                                                   std::shared_ptr<CallStatistics> statistics,
                                                   std::shared_ptr<BrokerCache> brokerCache)
    : call(broker, target, "ErrorInterface", "ovra::moduleserverlib::ErrorInterfaceClientBase",
           std::move(callLog), std::move(statistics), std::move(brokerCache)) {}

void ErrorInterfaceClientBase::Error(const RequestId& request_id, const ChainId& chain_id,
                                     const ErrorList& errors) {
  call.Send("Error", &ErrorInterfaceClient::Error, request_id, chain_id, errors);
}

}  // namespace ovra::moduleserverlib
