// DefaultWatchdogInterfaceHandler: confirms a ping by calling
// WatchdogResultInterface.Ping at the caller's address, through a client from
// the host's ClientFactory. Thread safe.
#pragma once

#include "moduleserverlib/handlers/watchdoginterfacehandlerbase.h"

namespace ovra::moduleserverlib {

class DefaultWatchdogInterfaceHandler : public WatchdogInterfaceHandlerBase {
 public:
  explicit DefaultWatchdogInterfaceHandler(std::shared_ptr<ModuleCommunicator> communicator,
                                           WatchdogLimits limits = {})
      : WatchdogInterfaceHandlerBase(std::move(communicator), std::move(limits)) {}
  ~DefaultWatchdogInterfaceHandler() override { StopWorkers(); }

  void HandlePing(const RequestId& requestId, const Caller& caller) override;
};

}  // namespace ovra::moduleserverlib
