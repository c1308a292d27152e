// ErrorInterfaceHandlerBase: serves ErrorInterface (the errors a module's
// earlier call caused, sent back to it) by running Error as a protected call
// of HandleError. Thread safety is that of the derived class.
#pragma once

#include <vector>

#include "ErrorInterface.h"
#include "moduleserver/handlers/interfacehandler.h"

namespace ovra::moduleserverlib {

class ErrorInterfaceHandlerBase : public InterfaceHandler<ErrorInterfaceIf> {
 public:
  explicit ErrorInterfaceHandlerBase(std::shared_ptr<ModuleCommunicator> communicator)
      : InterfaceHandler(std::move(communicator), "ErrorInterface") {}

  void Error(const RequestId& request_id, const ChainId& chain_id,
             const std::vector<ErrorDefinition>& errors) override {
    ProtectedCall([&] { HandleError(request_id, chain_id, errors); });
  }

  virtual void HandleError(const RequestId& request_id, const ChainId& chain_id,
                           const std::vector<ErrorDefinition>& errors) = 0;
};

}  // namespace ovra::moduleserverlib
