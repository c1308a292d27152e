#include "broker/module.h"

#include <unistd.h>

#include <random>

#include "broker/brokeradmininterfacehandler.h"
#include "broker/etcd/etcdhealthstore.h"
#include "broker/moduleregister.h"
#include "broker/options.h"

namespace ovra::brokermodule {

void Module::Initialize(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                        std::shared_ptr<moduleserverlib::ModuleOptions> options,
                        const std::vector<std::string>& arguments) {
  ModuleBase::Initialize(communicator, options, arguments);
  maxRecords = options->HasOption("max_records")
                   ? MaxRecordsOption(options->GetOption("max_records"))
                   : kDefaultMaxRecords;
  registrationTtl = options->HasOption("registration_ttl_ms")
                        ? RegistrationTtlOption(options->GetOption("registration_ttl_ms"))
                        : std::chrono::milliseconds::zero();
  if (options->HasOption("watch_history")) {
    feedLimits.history = WatchHistoryOption(options->GetOption("watch_history"));
  }
  if (options->HasOption("max_watchers")) {
    feedLimits.maxWatchers = MaxWatchersOption(options->GetOption("max_watchers"));
  }
  healthSettings.period = options->HasOption("health_check_ms")
                              ? HealthCheckOption(options->GetOption("health_check_ms"))
                              : std::chrono::milliseconds::zero();
  if (options->HasOption("health_failures_to_remove")) {
    healthSettings.failuresToRemove =
        HealthFailuresOption(options->GetOption("health_failures_to_remove"));
  }
  const std::string backend =
      options->HasOption("registry") ? RegistryOption(options->GetOption("registry")) : "memory";
  if (backend == "memory") return;
  EtcdSettings settings;
  settings.maxRecords = maxRecords;
  settings.ttl = registrationTtl;
  settings.feed = feedLimits;
  if (options->HasOption("etcd_endpoints")) {
    settings.endpoints = EtcdEndpointsOption(options->GetOption("etcd_endpoints"));
  }
  if (options->HasOption("etcd_prefix")) {
    settings.prefix = EtcdPrefixOption(options->GetOption("etcd_prefix"));
  }
  for (const auto& [name, wait] : {std::pair{"etcd_write_wait_ms", &settings.writeWait},
                                   std::pair{"etcd_start_wait_ms", &settings.startWait},
                                   std::pair{"etcd_compact_interval_ms", &settings.compactInterval},
                                   std::pair{"etcd_stop_wait_ms", &settings.stopWait}}) {
    if (options->HasOption(name)) *wait = EtcdWaitOption(name, options->GetOption(name));
  }
  etcdSettings = std::move(settings);
}

void Module::CheckHealth(std::shared_ptr<Registry> registry) {
  health.reset();  // only the registry made last is checked
  if (healthSettings.period <= std::chrono::milliseconds::zero()) return;
  healthSettings.own = GetCommunicator()->GetOwnConnection().info;
  std::unique_ptr<HealthStore> store = etcdSettings ? MakeEtcdHealthStore(*etcdSettings)
                                                    : std::make_unique<MemoryHealthStore>();
  health = std::make_shared<HealthChecker>(std::move(registry), std::move(store), healthSettings,
                                           GetCommunicator()->GetLogger());
}

std::unique_ptr<HealthStore> Module::MakeEtcdHealthStore(const EtcdSettings& registry) const {
  EtcdHealthSettings settings;
  settings.endpoints = registry.endpoints;
  settings.prefix = registry.prefix;
  settings.callTimeout = registry.callTimeout;
  settings.period = healthSettings.period;
  // The address, and this process among those a restart may leave behind.
  std::random_device random;
  settings.identity = healthSettings.own.host + ":" + std::to_string(healthSettings.own.port) +
                      " " + std::to_string(getpid()) + "-" + std::to_string(random());
  return std::make_unique<EtcdHealthStore>(std::move(settings), GetCommunicator()->GetLogger());
}

moduleserverlib::OptionTable Module::GetOptionDescriptions() const { return BrokerOptions(); }

std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
Module::GetBrokerModuleInterfaceHandler() {
  std::shared_ptr<BrokerModuleInterfaceHandler> handler;
  if (!etcdSettings) {
    auto registry = std::make_shared<ModuleRegister>(
        maxRecords, registrationTtl, ExpiryPauseRule{},
        std::make_unique<ChangeFeed>(FreshRevision(), feedLimits, /*futureResets=*/true));
    handler = std::make_shared<BrokerModuleInterfaceHandler>(GetCommunicator(), registry);
    CheckHealth(registry);
  } else {
    if (!etcdRegistry) {
      EtcdSettings settings = *etcdSettings;
      settings.own = GetCommunicator()->GetOwnConnection().info;
      etcdRegistry = std::make_shared<EtcdRegistry>(settings, GetCommunicator()->GetLogger());
      CheckHealth(etcdRegistry);
    }
    handler = std::make_shared<BrokerModuleInterfaceHandler>(GetCommunicator(), etcdRegistry);
  }
  lastBroker = handler;
  return handler;
}

std::shared_ptr<moduleserverlib::BrokerAdminInterfaceHandlerBase>
Module::GetBrokerAdminInterfaceHandler() {
  std::shared_ptr<const BrokerModuleInterfaceHandler> broker = lastBroker.lock();
  if (!broker) return nullptr;
  return std::make_shared<BrokerAdminInterfaceHandler>(
      GetCommunicator(), std::move(broker), moduleserverlib::LogThrottle::Steady(), health);
}

}  // namespace ovra::brokermodule
