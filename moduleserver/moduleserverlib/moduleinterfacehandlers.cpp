#include "moduleserver/moduleinterfacehandlers.h"

#include "moduleserver/handlers/brokeradmininterfacehandlerbase.h"
#include "moduleserver/handlers/brokermoduleinterfacehandlerbase.h"
#include "moduleserverlib/handlers/defaultnotificationregistrationinterfacehandler.h"
#include "moduleserverlib/handlers/defaultstatisticinterfacehandler.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "moduleserver/handlers/errorinterfacehandlerbase.h"
#include "moduleserver/handlers/progressinterfacehandlerbase.h"
#include "moduleserver/handlers/runtimeerrorinterfacehandlerbase.h"
#include "moduleserver/handlers/watchdogresultinterfacehandlerbase.h"

namespace ovra::moduleserverlib {

// The resets fix the release order, watchdog handler first, whatever order the members are
// declared in. A handler that someone else still holds is not destroyed here.
ModuleInterfaceHandlers::~ModuleInterfaceHandlers() {
  watchdogHandler.reset();
  statisticHandler.reset();
  notificationRegistrationHandler.reset();
}

std::shared_ptr<DefaultNotificationRegistrationInterfaceHandler>
ModuleInterfaceHandlers::GetNotificationRegistrationInterfaceHandler() {
  // Returns a shared reference, so the handler can outlive this object.
  return notificationRegistrationHandler;
}

std::shared_ptr<DefaultStatisticInterfaceHandler>
ModuleInterfaceHandlers::GetStatisticInterfaceHandler() {
  return statisticHandler;
}

std::shared_ptr<DefaultWatchdogInterfaceHandler>
ModuleInterfaceHandlers::GetWatchdogInterfaceHandler() {
  return watchdogHandler;
}

std::shared_ptr<BrokerModuleInterfaceHandlerBase>
ModuleInterfaceHandlers::GetBrokerModuleInterfaceHandler() {
  return nullptr;
}

std::shared_ptr<RuntimeErrorInterfaceHandlerBase>
ModuleInterfaceHandlers::GetRuntimeErrorInterfaceHandler() {
  return nullptr;
}

std::shared_ptr<ProgressInterfaceHandlerBase>
ModuleInterfaceHandlers::GetProgressInterfaceHandler() {
  return nullptr;
}

std::shared_ptr<ErrorInterfaceHandlerBase> ModuleInterfaceHandlers::GetErrorInterfaceHandler() {
  return nullptr;
}

std::shared_ptr<WatchdogResultInterfaceHandlerBase>
ModuleInterfaceHandlers::GetWatchdogResultInterfaceHandler() {
  return nullptr;
}

std::shared_ptr<BrokerAdminInterfaceHandlerBase>
ModuleInterfaceHandlers::GetBrokerAdminInterfaceHandler() {
  return nullptr;
}

// Pastes `n` into the name: for 1 it defines GetReservedInterfaceHandler1, which returns an empty
// pointer.
#define OVRA_DEFINE_RESERVED(n)                                                     \
  std::shared_ptr<void> ModuleInterfaceHandlers::GetReservedInterfaceHandler##n() { \
    return nullptr;                                                                 \
  }
// The list macro decides which numbers get a definition. Each one also needs its declaration in
// the class, or this line does not compile.
OVRA_RESERVED_ACCESSORS(OVRA_DEFINE_RESERVED)
#undef OVRA_DEFINE_RESERVED

}  // namespace ovra::moduleserverlib
