#include "moduleserverlib/handlers/watchdoginterfacehandlerbase.h"

#include "moduleserverlib/diagnostics/requestid.h"
#include "moduleserverlib/wire/records.h"

namespace ovra::moduleserverlib {

WatchdogInterfaceHandlerBase::WatchdogInterfaceHandlerBase(
    std::shared_ptr<ModuleCommunicator> communicator)
    : InterfaceHandler(std::move(communicator), "WatchdogInterface") {}

WatchdogInterfaceHandlerBase::~WatchdogInterfaceHandlerBase() = default;

void WatchdogInterfaceHandlerBase::Ping(RequestId& result, const Caller& /*caller*/) {
  result = MakeRequestId(NewRequestId());
}

}  // namespace ovra::moduleserverlib
