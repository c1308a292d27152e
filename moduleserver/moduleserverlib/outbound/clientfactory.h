// ClientFactory: the host's maker of clients that the module cannot build
// alone. The module uses it for the asynchronous watchdog answer. Implemented
// by the host; must be callable from any thread.
#pragma once

#include <memory>

#include "moduleserver_types.h"

namespace ovra::moduleserverlib {

class WatchdogResultInterfaceClientBase;

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;

  // A client whose target is the module at the caller's address.
  virtual std::shared_ptr<WatchdogResultInterfaceClientBase> CreateWatchdogResultClient(
      const Caller& caller) = 0;
};

}  // namespace ovra::moduleserverlib
