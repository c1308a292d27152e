// BrokerAdminInterfaceHandler: the operator view of one broker handler's
// registry: pages of its records by name, its counters and watches of its
// changes (through the registry's ChangeFeed; a watch ends early when the
// host stops), with the health of the records when their broker checks it
// (a HealthChecker). It reads only. A
// RegistryError is answered as a page without records whose `problem` says
// why, and logged at ERROR_, throttled (LogThrottle), as a peer may list at
// will. Thread safe as the registry and the broker handler are; it shares
// ownership of the broker handler.
#pragma once

#include <memory>

#include "broker/brokermoduleinterfacehandler.h"
#include "broker/healthchecker.h"
#include "moduleserver/diagnostics/logthrottle.h"
#include "moduleserver/handlers/brokeradmininterfacehandlerbase.h"

namespace ovra::brokermodule {

class BrokerAdminInterfaceHandler : public moduleserverlib::BrokerAdminInterfaceHandlerBase {
 public:
  // `broker` must not be empty (else std::invalid_argument); `clock` times
  // the throttled log lines; `health` is empty when nothing is checked.
  BrokerAdminInterfaceHandler(
      std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
      std::shared_ptr<const BrokerModuleInterfaceHandler> broker,
      const moduleserverlib::Clock& clock = moduleserverlib::Clock::Steady(),
      std::shared_ptr<const HealthChecker> health = nullptr);

  void HandleList(RegistrationPage& result, const std::string& prefix, const std::string& after,
                  int32_t limit) override;
  void HandleGetCounters(RegistryCounters& result) override;
  void HandleWatch(WatchAnswer& result, const std::string& prefix, int64_t after_revision,
                   int32_t wait_ms) override;

 private:
  const std::shared_ptr<const BrokerModuleInterfaceHandler> broker;
  const std::shared_ptr<const HealthChecker> health;
  moduleserverlib::LogThrottle failedList;
};

}  // namespace ovra::brokermodule
