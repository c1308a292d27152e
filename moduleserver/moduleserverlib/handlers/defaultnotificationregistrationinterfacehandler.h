// DefaultNotificationRegistrationInterfaceHandler: adds and removes the
// module's notification subscribers. Stateless; thread safe.
#pragma once

#include "moduleserverlib/handlers/notificationregistrationinterfacehandlerbase.h"

namespace ovra::moduleserverlib {

// The subscribers are reached through the communicator, not stored here, so a handler can be
// replaced without moving any state.
class DefaultNotificationRegistrationInterfaceHandler
    : public NotificationRegistrationInterfaceHandlerBase {
 public:
  explicit DefaultNotificationRegistrationInterfaceHandler(
      std::shared_ptr<ModuleCommunicator> communicator)
      : NotificationRegistrationInterfaceHandlerBase(std::move(communicator)) {}

  // Both operations throw when the communicator no longer exists, because they lock it anew on
  // each call.
  void HandleRegister(const std::string& host, int32_t port) override;
  void HandleUnregister(const std::string& host, int32_t port) override;
};

}  // namespace ovra::moduleserverlib
