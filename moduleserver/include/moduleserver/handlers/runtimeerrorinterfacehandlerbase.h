// RuntimeErrorInterfaceHandlerBase: serves RuntimeErrorInterface by running
// each operation as a protected call of the matching Handle operation. A
// module that collects runtime errors derives from it. Thread safety is that
// of the derived class: calls arrive on several threads at once.
#pragma once

#include <string>
#include <vector>

#include "RuntimeErrorInterface.h"
#include "moduleserver/handlers/interfacehandler.h"

namespace ovra::moduleserverlib {

// Each Set method wraps its arguments in a lambda and passes it to ProtectedCall, so a derived
// class writes just the work itself in the matching Handle method. The class adds no fields: the
// communicator and the service name go straight to the InterfaceHandler base. All three Handle
// methods are pure virtual, so a derived class must implement each before it can be instantiated.
class RuntimeErrorInterfaceHandlerBase : public InterfaceHandler<RuntimeErrorInterfaceIf> {
 public:
  // The parameter is moved from here, so code added to the constructor body must not read it.
  explicit RuntimeErrorInterfaceHandlerBase(std::shared_ptr<ModuleCommunicator> communicator)
      : InterfaceHandler(std::move(communicator), "RuntimeErrorInterface") {}

  void SetDashboardError(RequestId& result, const Caller& caller, const ChainId& chain_id,
                         const std::string& id,
                         const std::vector<ErrorDefinition>& errors) override {
    // Capturing by reference lets the handler fill the caller's result without copying the error
    // list; the lambda must not outlive this call.
    ProtectedCall([&] { HandleSetDashboardError(result, caller, chain_id, id, errors); });
  }
  void SetProjectError(RequestId& result, const Caller& caller, const ChainId& chain_id,
                       const ProjectId& project_id,
                       const std::vector<ErrorDefinition>& errors) override {
    ProtectedCall([&] { HandleSetProjectError(result, caller, chain_id, project_id, errors); });
  }
  // The device is identified by a ServerId, where the dashboard operation takes a plain string.
  void SetDeviceError(RequestId& result, const Caller& caller, const ChainId& chain_id,
                      const ServerId& server_id,
                      const std::vector<ErrorDefinition>& errors) override {
    ProtectedCall([&] { HandleSetDeviceError(result, caller, chain_id, server_id, errors); });
  }

  // The answer goes back through result. As the method is public, calling it directly bypasses
  // ProtectedCall.
  virtual void HandleSetDashboardError(RequestId& result, const Caller& caller,
                                       const ChainId& chain_id, const std::string& id,
                                       const std::vector<ErrorDefinition>& errors) = 0;
  virtual void HandleSetProjectError(RequestId& result, const Caller& caller,
                                     const ChainId& chain_id, const ProjectId& project_id,
                                     const std::vector<ErrorDefinition>& errors) = 0;
  virtual void HandleSetDeviceError(RequestId& result, const Caller& caller,
                                    const ChainId& chain_id, const ServerId& server_id,
                                    const std::vector<ErrorDefinition>& errors) = 0;
};

}  // namespace ovra::moduleserverlib
