#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"

namespace ovra::moduleserverlib {

void DefaultWatchdogInterfaceHandler::HandlePing(const RequestId&, const Caller&) {}

}  // namespace ovra::moduleserverlib
