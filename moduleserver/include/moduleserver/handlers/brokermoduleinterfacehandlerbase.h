// BrokerModuleInterfaceHandlerBase: serves BrokerModuleInterface by running
// each operation as a protected call of the matching Handle operation.
#pragma once

#include "BrokerModuleInterface.h"
#include "moduleserver/handlers/interfacehandler.h"

namespace ovra::moduleserverlib {

// Shields the remote caller from failures of the broker operations: a call enters through a public
// override, reaches the derived class's Handle method by reference on the same thread, and an
// exception there ends in the log.
class BrokerModuleInterfaceHandlerBase : public InterfaceHandler<BrokerModuleInterfaceIf> {
 public:
  explicit BrokerModuleInterfaceHandlerBase(std::shared_ptr<ModuleCommunicator> communicator)
      : InterfaceHandler(std::move(communicator), "BrokerModuleInterface") {}

  void Register(const ModuleConnectionInfo& info) override {
    ProtectedCall([&] { HandleRegister(info); });
  }
  void Unregister(const std::string& module_name) override {
    ProtectedCall([&] { HandleUnregister(module_name); });
  }
  // If HandleGetInfo throws, result goes back as far as it was filled, so an unfilled record may
  // stand for a failure.
  void GetInfo(ModuleConnectionInfo& result, const std::string& module_name) override {
    ProtectedCall([&] { HandleGetInfo(result, module_name); });
  }

  virtual void HandleRegister(const ModuleConnectionInfo& info) = 0;
  virtual void HandleUnregister(const std::string& module_name) = 0;
  virtual void HandleGetInfo(ModuleConnectionInfo& result, const std::string& module_name) = 0;
};

}  // namespace ovra::moduleserverlib
