// Module: the broker module object. Besides the default handlers it serves
// BrokerModuleInterface. It owns the broker's Registry, an in-memory
// ModuleRegister, and shares it with every broker handler it makes. The
// module option max_records (a whole number of at least 1; default
// 1,000,000) bounds the names the registry holds. Driven by the host on one
// thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "broker/brokermoduleinterfacehandler.h"
#include "broker/registry.h"

#include "moduleserverlib/modulebase.h"

namespace ovra::brokermodule {

class Module : public moduleserverlib::ModuleBase {
 public:
  // The number of names the registry holds unless max_records says otherwise.
  static constexpr size_t kDefaultMaxRecords = 1'000'000;

  // With an empty registry of the default bound, for a handler asked for
  // before Initialize.
  Module();

  // As ModuleBase, then reads max_records and puts a new, empty registry of
  // that bound in place; a bad value throws std::invalid_argument.
  void Initialize(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                  std::shared_ptr<moduleserverlib::ModuleOptions> options,
                  const std::vector<std::string>& arguments) override;

  // A new handler on every call, bound to the current communicator and sharing
  // the module's registry; the module keeps no reference to the handler.
  std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
  GetBrokerModuleInterfaceHandler() override;

 private:
  std::shared_ptr<Registry> registry;
};

}  // namespace ovra::brokermodule
