// InterfaceHandler<If>: the base of every service handler. It carries the
// service name and a weak link to the module's communicator, logs through the
// module's Logger, and runs service work as protected calls that describe and
// swallow every exception, so the remote caller always gets an ordinary reply.
// Thread safe: nothing changes after construction; the weak link is locked
// anew by each use.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "moduleserverlib/diagnostics/caughtexception.h"
#include "moduleserverlib/diagnostics/exception.h"
#include "moduleserverlib/modulecommunicator.h"

namespace ovra::moduleserverlib {

// Thrown where a handler's communicator no longer exists, in the same form as
// a missing shared object so the usual catch paths handle it.
[[noreturn]] void ThrowNoCommunicator(const std::string& interfaceName);

template <class If>
class InterfaceHandler : public virtual If {
 public:
  InterfaceHandler(std::shared_ptr<ModuleCommunicator> communicator, std::string interfaceName)
      : interfaceName(std::move(interfaceName)), communicator(communicator) {}
  ~InterfaceHandler() override = default;

  const std::string& GetInterfaceName() const { return interfaceName; }

  // Writes to the module's Logger directly: no thread part, no console echo.
  virtual void Log(const std::string& text, int level) {
    LockCommunicator()->GetLogger()->Log(level, text);
  }

 protected:
  // The communicator; throws when it no longer exists.
  std::shared_ptr<ModuleCommunicator> LockCommunicator() const {
    std::shared_ptr<ModuleCommunicator> locked = communicator.lock();
    if (!locked) ThrowNoCommunicator(interfaceName);
    return locked;
  }

  // Runs `work`; whatever escapes is described in the module log at ERROR_.
  template <typename Work>
  void ProtectedCall(Work&& work) noexcept {
    try {
      std::forward<Work>(work)();
    } catch (...) {
      LogCaughtException();
    }
  }

  std::string interfaceName;
  std::weak_ptr<ModuleCommunicator> communicator;
};

}  // namespace ovra::moduleserverlib
