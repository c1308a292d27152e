// Module: the broker module object. Besides the default handlers it serves
// BrokerModuleInterface. The module option max_records (a whole number of at
// least 1; default 1,000,000) bounds the names a broker handler holds.
// Driven by the host on one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "broker/brokermoduleinterfacehandler.h"

#include "moduleserverlib/modulebase.h"

namespace ovra::brokermodule {

class Module : public moduleserverlib::ModuleBase {
 public:
  Module() = default;

  // As ModuleBase, then reads max_records; a bad value throws
  // std::invalid_argument.
  void Initialize(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                  std::shared_ptr<moduleserverlib::ModuleOptions> options,
                  const std::vector<std::string>& arguments) override;

  // A new handler with its own, empty register on every call, bound to the
  // current communicator; the module keeps no reference to it.
  std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
  GetBrokerModuleInterfaceHandler() override;

 private:
  size_t maxRecords = BrokerModuleInterfaceHandler::kDefaultMaxRecords;
};

}  // namespace ovra::brokermodule
