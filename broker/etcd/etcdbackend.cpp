/*
 * Turns the broker's options into EtcdSettings and hands out what is built on them: one shared
 * EtcdRegistry and the health stores. MakeEtcdBackend parses the options without building a
 * registry, and the first Make builds it, because the broker's own address comes from the
 * communicator. Later calls of Make return that same registry.
 */
#include "broker/etcd/etcdbackend.h"

#include <unistd.h>

#include <random>

#include "broker/etcd/etcdhealthstore.h"
#include "broker/etcd/etcdregistry.h"
#include "broker/options.h"

namespace ovra::brokermodule {

namespace {

class EtcdBackend final : public RegistryBackend {
 public:
  explicit EtcdBackend(EtcdSettings settings) : settings(std::move(settings)) {}

  // Options are read only in Initialize, so `communicator` is there.
  std::shared_ptr<Registry> Make(moduleserverlib::ModuleCommunicator* communicator) override {
    if (!registry) {
      // `settings` stays const as the template for both products; the broker's own connection goes
      // into a copy.
      EtcdSettings made = settings;
      made.own = communicator->GetOwnConnection().info;
      registry = std::make_shared<EtcdRegistry>(std::move(made), communicator->GetLogger());
    }
    return registry;
  }

  // Shared by the brokers of the prefix: one of them checks at a time.
  std::unique_ptr<HealthStore> MakeHealthStore(
      std::chrono::milliseconds period,
      moduleserverlib::ModuleCommunicator& communicator) override {
    EtcdHealthSettings health;
    health.endpoints = settings.endpoints;
    health.prefix = settings.prefix;
    health.callTimeout = settings.callTimeout;
    health.period = period;
    // The address, and this process among those a restart may leave behind.
    const ModuleConnectionInfo& own = communicator.GetOwnConnection().info;
    std::random_device random;
    // A process id can come round again after a restart, so a random number follows it. The result
    // looks like "host1:9000 4711-305419896".
    health.identity = own.host + ":" + std::to_string(own.port) + " " + std::to_string(getpid()) +
                      "-" + std::to_string(random());
    return std::make_unique<EtcdHealthStore>(std::move(health), communicator.GetLogger());
  }

 private:
  const EtcdSettings settings;
  std::shared_ptr<EtcdRegistry> registry;
};

}  // namespace

// An option that is not given leaves the default of EtcdSettings in place, while the limits in
// `shape` are always taken over.
std::unique_ptr<RegistryBackend> MakeEtcdBackend(const moduleserverlib::ModuleOptions& options,
                                                 const RegistryShape& shape) {
  EtcdSettings settings;
  settings.maxRecords = shape.maxRecords;
  settings.ttl = shape.ttl;
  settings.feed = shape.feed;
  if (options.HasOption("etcd_endpoints")) {
    settings.endpoints = EtcdEndpointsOption(options.GetOption("etcd_endpoints"));
  }
  if (options.HasOption("etcd_prefix")) {
    settings.prefix = EtcdPrefixOption(options.GetOption("etcd_prefix"));
  }
  // Each option name is paired with a pointer to the field it sets, so a further wait needs one
  // more pair here and no code of its own.
  for (const auto& [name, wait] : {std::pair{"etcd_write_wait_ms", &settings.writeWait},
                                   std::pair{"etcd_start_wait_ms", &settings.startWait},
                                   std::pair{"etcd_compact_interval_ms", &settings.compactInterval},
                                   std::pair{"etcd_stop_wait_ms", &settings.stopWait}}) {
    if (options.HasOption(name)) *wait = EtcdWaitOption(name, options.GetOption(name));
  }
  return std::make_unique<EtcdBackend>(std::move(settings));
}

}  // namespace ovra::brokermodule
