// DefaultWatchdogInterfaceHandler: confirms a ping by calling
// WatchdogResultInterface.Ping at the caller's address.
#pragma once

#include "moduleserverlib/handlers/watchdoginterfacehandlerbase.h"

namespace ovra::moduleserverlib {

class DefaultWatchdogInterfaceHandler : public WatchdogInterfaceHandlerBase {
 public:
  explicit DefaultWatchdogInterfaceHandler(std::shared_ptr<ModuleCommunicator> communicator)
      : WatchdogInterfaceHandlerBase(std::move(communicator)) {}

  void HandlePing(const RequestId& requestId, const Caller& caller) override;
};

}  // namespace ovra::moduleserverlib
