#include "moduleserver/outbound/watchdogresultinterfaceclientbase.h"

namespace ovra::moduleserverlib {

// The answer is not written to the call log: the policy gets none.
WatchdogResultInterfaceClientBase::WatchdogResultInterfaceClientBase(
    const ModuleConnection& broker, const ModuleConnection& target, std::shared_ptr<Logger>,
    std::shared_ptr<CallStatistics> statistics, std::shared_ptr<BrokerCache> brokerCache)
    : call(broker, target, "WatchdogResultInterface",
           "ovra::moduleserverlib::WatchdogResultInterfaceClientBase", nullptr,
           std::move(statistics), std::move(brokerCache)) {
  // The caller chose the address it is answered at; one connect per answer
  // keeps a flood of pings naming a closed port from doubling the connects.
  // An idle pooled connection that went stale still gets a second try.
  call.ConnectOnce();
}

void WatchdogResultInterfaceClientBase::Ping(const RequestId& request_id) {
  call.Send("Ping", &WatchdogResultInterfaceClient::Ping, request_id);
}

}  // namespace ovra::moduleserverlib
