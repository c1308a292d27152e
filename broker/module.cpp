#include "broker/module.h"

#include "broker/brokermoduleinterfacehandler.h"

namespace ovra::brokermodule {

std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
Module::GetBrokerModuleInterfaceHandler() {
  return std::make_shared<BrokerModuleInterfaceHandler>(GetCommunicator());
}

}  // namespace ovra::brokermodule
