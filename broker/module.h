// Module: the broker module object. Besides the default handlers it serves
// BrokerModuleInterface. Driven by the host on one thread.
#pragma once

#include <memory>

#include "moduleserverlib/modulebase.h"

namespace ovra::brokermodule {

class Module : public moduleserverlib::ModuleBase {
 public:
  Module() = default;

  // A new handler with its own, empty register on every call, bound to the
  // current communicator; the module keeps no reference to it.
  std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
  GetBrokerModuleInterfaceHandler() override;
};

}  // namespace ovra::brokermodule
