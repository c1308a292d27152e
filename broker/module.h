// Module: the broker module object. Besides the default handlers it serves
// BrokerModuleInterface and BrokerAdminInterface, whose handler views the
// registry of the broker handler made last. Its registries come from the
// RegistryBackend the module option registry names (registryfactory.h),
// shaped by max_records (the names a registry holds), registration_ttl_ms
// (a record not registered again within that time expires), watch_history
// and max_watchers (their ChangeFeed); the options' ranges and defaults are
// in broker/options.h. health_check_ms above zero starts a HealthChecker on
// the registry made last, keeping its results where the backend says, which
// removes records after health_failures_to_remove failed checks. Driven by
// the host on one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "broker/brokermoduleinterfacehandler.h"
#include "broker/healthchecker.h"
#include "broker/registryfactory.h"

#include "moduleserver/modulebase.h"

namespace ovra::brokermodule {

class Module : public moduleserverlib::ModuleBase {
 public:
  // The number of names the registry holds unless max_records says otherwise.
  static constexpr size_t kDefaultMaxRecords = 1'000'000;

  // As ModuleBase, then reads the registry options (the defaults until
  // then); a bad value throws std::invalid_argument.
  void Initialize(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                  std::shared_ptr<moduleserverlib::ModuleOptions> options,
                  const std::vector<std::string>& arguments) override;

  // The broker's options (BrokerOptions()).
  moduleserverlib::OptionTable GetOptionDescriptions() const override;

  // A new handler on every call, bound to the current communicator, with
  // the registry the backend makes for it (memory: a new, empty one; etcd:
  // the module's one registry, whose first making waits for its first read
  // of the cluster, a bounded time). The module keeps only a weak reference
  // to the handler.
  std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
  GetBrokerModuleInterfaceHandler() override;

  // A new admin handler over the broker handler made last, which it keeps
  // alive; empty before the first broker handler, or once that one is gone.
  std::shared_ptr<moduleserverlib::BrokerAdminInterfaceHandlerBase>
  GetBrokerAdminInterfaceHandler() override;

 private:
  // Starts the health checks of `registry` when health_check_ms asks for
  // them, after stopping those of an earlier registry.
  void CheckHealth(std::shared_ptr<Registry> registry);

  // Until Initialize: the memory backend with the default shape.
  std::unique_ptr<RegistryBackend> backend;
  HealthSettings healthSettings;  // a zero period: no checks
  std::weak_ptr<const Registry> checked;  // the registry `health` checks
  std::shared_ptr<const HealthChecker> health;  // of the registry of lastBroker
  std::weak_ptr<const BrokerModuleInterfaceHandler> lastBroker;
};

}  // namespace ovra::brokermodule
