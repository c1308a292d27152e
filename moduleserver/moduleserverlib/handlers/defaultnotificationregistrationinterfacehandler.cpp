#include "moduleserverlib/handlers/defaultnotificationregistrationinterfacehandler.h"

#include "moduleserverlib/shared/subscriberlist.h"
#include "moduleserver/wire/records.h"

namespace ovra::moduleserverlib {

void DefaultNotificationRegistrationInterfaceHandler::HandleRegister(const std::string& host,
                                                                     int32_t port) {
  const Caller caller = MakeCaller(host, port);
  // The temporary pointer from LockCommunicator keeps the communicator alive until this statement
  // ends.
  LockCommunicator()->GetSubscribers()->AddSubscriber(caller);
}

void DefaultNotificationRegistrationInterfaceHandler::HandleUnregister(const std::string& host,
                                                                       int32_t port) {
  const Caller caller = MakeCaller(host, port);
  LockCommunicator()->GetSubscribers()->RemoveSubscriber(caller);
}

}  // namespace ovra::moduleserverlib
