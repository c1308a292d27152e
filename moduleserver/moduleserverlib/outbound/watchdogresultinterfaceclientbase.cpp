#include "moduleserver/outbound/watchdogresultinterfaceclientbase.h"

namespace ovra::moduleserverlib {

WatchdogResultInterfaceClientBase::WatchdogResultInterfaceClientBase(
    const ModuleConnection& broker, const ModuleConnection& target,
    std::shared_ptr<Logger> callLog, std::shared_ptr<CallStatistics> statistics,
    std::shared_ptr<BrokerCache> brokerCache)
    : InterfaceClient(broker, target, "WatchdogResultInterface", std::move(callLog),
                      std::move(statistics), std::move(brokerCache)) {
  // The caller chose the address it is answered at; one connect per answer
  // keeps a flood of pings naming a closed port from doubling the connects.
  // An idle pooled connection that went stale still gets a second try.
  retryOnlyStale = true;
}

void WatchdogResultInterfaceClientBase::Ping(const RequestId& request_id) {
  Call(
      "ovra::moduleserverlib::WatchdogResultInterfaceClientBase::Ping", "Ping",
      [&](WatchdogResultInterfaceClient& client) { client.Ping(request_id); }, nullptr);
}

}  // namespace ovra::moduleserverlib
