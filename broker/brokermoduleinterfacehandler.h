// BrokerModuleInterfaceHandler: the broker service. It trims and checks what
// callers send, keeps the records in its own ModuleRegister and logs what it
// does; bad requests are logged as "(call ignored)" warnings, never answered
// with an error. Thread safe: calls work on their own copies and the register
// guards the records. Each handler owns its register; handlers never share
// records.
#pragma once

#include <memory>
#include <string>

#include "broker/moduleregister.h"
#include "moduleserverlib/handlers/brokermoduleinterfacehandlerbase.h"

namespace ovra::brokermodule {

class BrokerModuleInterfaceHandler : public moduleserverlib::BrokerModuleInterfaceHandlerBase {
 public:
  explicit BrokerModuleInterfaceHandler(
      std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator);

  void HandleRegister(const ModuleConnectionInfo& info) override;
  void HandleUnregister(const std::string& module_name) override;
  void HandleGetInfo(ModuleConnectionInfo& result, const std::string& module_name) override;

 private:
  // Trims name and host in place and logs a warning for each of a blank name,
  // a blank host and a port of zero or less; true when none applies.
  bool CheckRegistration(ModuleConnectionInfo& info);

  const std::shared_ptr<ModuleRegister> moduleRegister;
};

}  // namespace ovra::brokermodule
