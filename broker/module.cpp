/*
 * Turns module options into a registry backend and health settings, then hands out handlers built
 * on them. Each broker handler gets its registry from the backend, and a registry not seen on the
 * previous call also restarts the health checks. The admin handler is built from what the latest
 * broker handler left behind, so the broker handler has to be requested first.
 */
#include "broker/module.h"

#include "broker/brokeradmininterfacehandler.h"
#include "broker/options.h"

namespace ovra::brokermodule {

void Module::Initialize(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                        std::shared_ptr<moduleserverlib::ModuleOptions> options,
                        const std::vector<std::string>& arguments) {
  ModuleBase::Initialize(communicator, options, arguments);
  // Options that are not given leave the shape's own defaults in place.
  RegistryShape shape;
  shape.maxRecords = options->HasOption("max_records")
                         ? MaxRecordsOption(options->GetOption("max_records"))
                         : kDefaultMaxRecords;
  if (options->HasOption("registration_ttl_ms")) {
    shape.ttl = RegistrationTtlOption(options->GetOption("registration_ttl_ms"));
  }
  if (options->HasOption("watch_history")) {
    shape.feed.history = WatchHistoryOption(options->GetOption("watch_history"));
  }
  if (options->HasOption("max_watchers")) {
    shape.feed.maxWatchers = MaxWatchersOption(options->GetOption("max_watchers"));
  }
  if (options->HasOption("health_check_ms")) {
    healthSettings.period = HealthCheckOption(options->GetOption("health_check_ms"));
  }
  if (options->HasOption("health_failures_to_remove")) {
    healthSettings.failuresToRemove =
        HealthFailuresOption(options->GetOption("health_failures_to_remove"));
  }
  // Made last, so an option value that throws above leaves the earlier backend in place.
  backend = MakeRegistryBackend(*options, shape);
}

void Module::CheckHealth(std::shared_ptr<Registry> registry) {
  health.reset();  // only the registry made last is checked
  // Noted even when checks are off, so the same registry coming back is recognised. Being weak, it
  // does not keep a registry alive.
  checked = registry;
  if (healthSettings.period <= std::chrono::milliseconds::zero()) return;
  moduleserverlib::ModuleCommunicator& communicator = *GetCommunicator();
  // Read anew for each checker, just before the settings are passed on.
  healthSettings.own = communicator.GetOwnConnection().info;
  health = std::make_shared<HealthChecker>(
      std::move(registry), backend->MakeHealthStore(healthSettings.period, communicator),
      healthSettings, communicator.GetLogger());
}

moduleserverlib::OptionTable Module::GetOptionDescriptions() const { return BrokerOptions(); }

std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
Module::GetBrokerModuleInterfaceHandler() {
  // Covers a call before Initialize. The backend is kept, so later calls use it too until
  // Initialize replaces it.
  if (!backend) {
    RegistryShape shape;
    shape.maxRecords = kDefaultMaxRecords;
    backend = MakeRegistryBackend(moduleserverlib::ModuleOptions(), shape);
  }
  std::shared_ptr<Registry> registry = backend->Make(GetCommunicator().get());
  // A backend may return the same registry again, and its running checker is then left alone. If
  // the earlier registry is gone, lock() gives null and the new one gets its own checks.
  if (registry != checked.lock()) CheckHealth(registry);
  auto handler = std::make_shared<BrokerModuleInterfaceHandler>(GetCommunicator(), registry);
  lastBroker = handler;
  return handler;
}

std::shared_ptr<moduleserverlib::BrokerAdminInterfaceHandlerBase>
Module::GetBrokerAdminInterfaceHandler() {
  // Locking yields a shared owner, so the broker handler cannot vanish between this test and its
  // handover.
  std::shared_ptr<const BrokerModuleInterfaceHandler> broker = lastBroker.lock();
  if (!broker) return nullptr;
  // `health` is null when the checks are off, and the handler is given it as it is.
  return std::make_shared<BrokerAdminInterfaceHandler>(
      GetCommunicator(), std::move(broker), moduleserverlib::Clock::Steady(), health);
}

}  // namespace ovra::brokermodule
