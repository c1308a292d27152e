// Module: the broker module object. Besides the default handlers it serves
// BrokerModuleInterface and BrokerAdminInterface, whose handler views the
// registry of the broker handler made last. It makes the Registry of each
// broker handler as the module option registry says: with memory (the
// default) an in-memory ModuleRegister, a new, empty one for every handler;
// with etcd one EtcdRegistry that all handlers share, on the cluster
// etcd_endpoints names under the key prefix etcd_prefix; the etcd_*_ms options bound its waits and history. max_records bounds
// the names a registry holds; registration_ttl_ms expires a record not
// registered again within that time (on etcd by the cluster's leases).
// watch_history and max_watchers bound the registry's ChangeFeed.
// health_check_ms above zero starts a HealthChecker on the registry (on etcd
// with an EtcdHealthStore, so that one broker of the prefix checks), which
// removes records after health_failures_to_remove failed checks. The
// options' ranges and defaults are in broker/options.h. Driven by the host on
// one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/brokermoduleinterfacehandler.h"
#include "broker/etcd/etcdregistry.h"
#include "broker/healthchecker.h"

#include "moduleserverlib/modulebase.h"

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

  // A new handler on every call, bound to the current communicator. In
  // memory, with a new, empty registry; on etcd, with the module's one
  // EtcdRegistry, made on the first call (which waits for its first read of
  // the cluster, a bounded time). The module keeps only a weak reference to
  // the handler.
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
  // The health store of the brokers on the etcd cluster of `registry`.
  std::unique_ptr<HealthStore> MakeEtcdHealthStore(const EtcdSettings& registry) const;

  size_t maxRecords = kDefaultMaxRecords;
  std::chrono::milliseconds registrationTtl = std::chrono::milliseconds::zero();
  ChangeFeedLimits feedLimits;
  std::optional<EtcdSettings> etcdSettings;  // set when registry=etcd
  std::shared_ptr<EtcdRegistry> etcdRegistry;
  HealthSettings healthSettings;  // a zero period: no checks
  std::shared_ptr<const HealthChecker> health;  // of the registry of lastBroker
  std::weak_ptr<const BrokerModuleInterfaceHandler> lastBroker;
};

}  // namespace ovra::brokermodule
