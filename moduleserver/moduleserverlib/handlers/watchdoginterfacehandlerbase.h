// WatchdogInterfaceHandlerBase: answers WatchdogInterface.Ping at once with a
// fresh RequestId and sends the confirmation later through HandlePing.
#pragma once

#include "WatchdogInterface.h"
#include "moduleserverlib/handlers/interfacehandler.h"

namespace ovra::moduleserverlib {

class WatchdogInterfaceHandlerBase : public InterfaceHandler<WatchdogInterfaceIf> {
 public:
  explicit WatchdogInterfaceHandlerBase(std::shared_ptr<ModuleCommunicator> communicator);
  ~WatchdogInterfaceHandlerBase() override;

  void Ping(RequestId& result, const Caller& caller) override;

  virtual void HandlePing(const RequestId& requestId, const Caller& caller) = 0;
};

}  // namespace ovra::moduleserverlib
