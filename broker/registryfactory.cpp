/*
 * Holds the table of registry backends and picks from it the one the `registry` option names.
 */
#include "broker/registryfactory.h"

#include "broker/etcd/etcdbackend.h"
#include "broker/memory/memorybackend.h"
#include "broker/options.h"

namespace ovra::brokermodule {

const std::vector<RegistryBackendEntry>& RegistryBackends() {
  // Order matters: the first row is the default, both in MakeRegistryBackend and in the option
  // table.
  static const std::vector<RegistryBackendEntry> backends = {
      {"memory", MakeMemoryBackend},
      {"etcd", MakeEtcdBackend},
  };
  return backends;
}

std::string RegistryBackendChoice() {
  std::string choice;
  for (const RegistryBackendEntry& backend : RegistryBackends()) {
    choice += (choice.empty() ? "" : " or ") + backend.name;
  }
  return choice;
}

std::unique_ptr<RegistryBackend> MakeRegistryBackend(const moduleserverlib::ModuleOptions& options,
                                                     const RegistryShape& shape) {
  // RegistryOption throws for an unknown name, and the fallback is itself a row of the table, so
  // the loop below finds a match.
  const std::string name = options.HasOption("registry")
                               ? RegistryOption(options.GetOption("registry"))
                               : RegistryBackends().front().name;
  for (const RegistryBackendEntry& backend : RegistryBackends()) {
    if (backend.name == name) return backend.make(options, shape);
  }
  throw std::invalid_argument("no registry backend " + name);
}

}  // namespace ovra::brokermodule
