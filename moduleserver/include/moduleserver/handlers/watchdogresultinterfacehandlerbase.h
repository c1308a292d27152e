// WatchdogResultInterfaceHandlerBase: serves WatchdogResultInterface (the
// confirmation of a module's earlier watchdog ping) by running Ping as a
// protected call of HandlePing. Thread safety is that of the derived class.
#pragma once

#include "WatchdogResultInterface.h"
#include "moduleserver/handlers/interfacehandler.h"

namespace ovra::moduleserverlib {

class WatchdogResultInterfaceHandlerBase : public InterfaceHandler<WatchdogResultInterfaceIf> {
 public:
  explicit WatchdogResultInterfaceHandlerBase(std::shared_ptr<ModuleCommunicator> communicator)
      : InterfaceHandler(std::move(communicator), "WatchdogResultInterface") {}

  void Ping(const RequestId& request_id) override {
    ProtectedCall([&] { HandlePing(request_id); });
  }

  virtual void HandlePing(const RequestId& request_id) = 0;
};

}  // namespace ovra::moduleserverlib
