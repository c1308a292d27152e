// The choice of the broker's Registry backend: a table of backend names,
// each with the maker of a RegistryBackend, which reads the backend's own
// module options and then makes the registry of every broker handler. The
// module option `registry` names the backend ("memory" unless given). A new
// backend is a folder of its own with a maker, and one row in the table. A
// backend also says where the results of health checks are kept: in this
// process unless its registry is shared (then so are the results).
// Free functions and plain values; a RegistryBackend is used by the module's
// one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/changefeed.h"
#include "broker/healthstore.h"
#include "broker/registry.h"
#include "moduleserver/modulecommunicator.h"
#include "moduleserver/moduleoptions.h"

namespace ovra::brokermodule {

// What every backend takes from the common module options.
struct RegistryShape {
  size_t maxRecords = SIZE_MAX;
  std::chrono::milliseconds ttl{0};  // 0: records stay until removed
  ChangeFeedLimits feed;
};

// Makes the registry of each broker handler: a new one, or one the handlers
// share, as the backend keeps its records.
class RegistryBackend {
 public:
  virtual ~RegistryBackend() = default;
  // `communicator` is the module's (null before it was initialised): its
  // own record and its log.
  virtual std::shared_ptr<Registry> Make(moduleserverlib::ModuleCommunicator* communicator) = 0;

  // Where the health checks of its registries, made every `period`, keep
  // their results: by default this process's own MemoryHealthStore.
  virtual std::unique_ptr<HealthStore> MakeHealthStore(
      std::chrono::milliseconds period, moduleserverlib::ModuleCommunicator& communicator) {
    (void)period, (void)communicator;
    return std::make_unique<MemoryHealthStore>();
  }
};

// Reads the backend's options (a bad value throws std::invalid_argument
// naming the option).
using RegistryBackendMaker = std::function<std::unique_ptr<RegistryBackend>(
    const moduleserverlib::ModuleOptions& options, const RegistryShape& shape)>;

struct RegistryBackendEntry {
  std::string name;  // as the option `registry` gives it
  RegistryBackendMaker make;
};

// The backends, the default first.
const std::vector<RegistryBackendEntry>& RegistryBackends();

// Their names as a choice: "memory or etcd".
std::string RegistryBackendChoice();

// The backend `registry` names; an unknown name throws std::invalid_argument.
std::unique_ptr<RegistryBackend> MakeRegistryBackend(const moduleserverlib::ModuleOptions& options,
                                                     const RegistryShape& shape);

}  // namespace ovra::brokermodule
