#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"

#include "moduleserverlib/outbound/clientfactory.h"
#include "moduleserver/outbound/watchdogresultinterfaceclientbase.h"

namespace ovra::moduleserverlib {

void DefaultWatchdogInterfaceHandler::HandlePing(const RequestId& requestId,
                                                 const Caller& caller) {
  std::shared_ptr<WatchdogResultInterfaceClientBase> client =
      LockCommunicator()->GetClientFactory()->CreateWatchdogResultClient(caller);
  // Has to precede the Ping call, which dereferences the client.
  CheckNotNull(client, "defaultwatchdoginterfacehandler.cpp", __LINE__, "WatchdogResultInterface");
  client->Ping(requestId);
}

}  // namespace ovra::moduleserverlib
