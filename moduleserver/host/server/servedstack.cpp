/*
 * Builds what a module serves and the wire settings it is served with. BuildServedHandlers asks
 * the module for its handlers and passes each typed one to the Serve template, which wraps it in
 * its generated processor and registers that with the shared multiplexer. The watchdog and admin
 * handlers are also kept directly, while reserved accessors that return a handler are only noted
 * by number. ToServerWire separately translates the host's limits into the wire stack's settings.
 */
#include "host/server/servedstack.h"

#include "BrokerAdminInterface.h"
#include "BrokerModuleInterface.h"
#include "ErrorInterface.h"
#include "NotificationRegistrationInterface.h"
#include "ProgressInterface.h"
#include "RuntimeErrorInterface.h"
#include "StatisticInterface.h"
#include "WatchdogInterface.h"
#include "WatchdogResultInterface.h"
#include "moduleserver/handlers/brokeradmininterfacehandlerbase.h"
#include "moduleserver/handlers/brokermoduleinterfacehandlerbase.h"
#include "moduleserverlib/handlers/defaultnotificationregistrationinterfacehandler.h"
#include "moduleserverlib/handlers/defaultstatisticinterfacehandler.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "moduleserver/handlers/errorinterfacehandlerbase.h"
#include "moduleserver/handlers/progressinterfacehandlerbase.h"
#include "moduleserver/handlers/runtimeerrorinterfacehandlerbase.h"
#include "moduleserver/handlers/watchdogresultinterfacehandlerbase.h"

namespace ovra::host {

namespace {

// Processor must be the generated class for the handler's interface. A null handler adds neither a
// processor nor a name.
template <class Processor, class Handler>
void Serve(ServedHandlers& served, const std::shared_ptr<Handler>& handler,
           const std::shared_ptr<apache::thrift::TProcessorEventHandler>& events) {
  if (!handler) return;
  const std::string name = handler->GetInterfaceName();
  auto processor = std::make_shared<Processor>(handler);
  if (events) processor->setEventHandler(events);
  // Names must differ between handlers, since the multiplexer maps a name to one processor and
  // picks it by the service name in the call.
  served.processor->registerProcessor(name, processor);
  served.services.push_back(name);
}

}  // namespace

ServedHandlers BuildServedHandlers(
    moduleserverlib::ModuleBase& module,
    std::shared_ptr<apache::thrift::TProcessorEventHandler> events) {
  ServedHandlers served;
  served.processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  Serve<NotificationRegistrationInterfaceProcessor>(
      served, module.GetNotificationRegistrationInterfaceHandler(), events);
  Serve<StatisticInterfaceProcessor>(served, module.GetStatisticInterfaceHandler(), events);
  // Asked for once and kept, so the handler the host reads is the same object that serves the
  // calls.
  served.watchdog = module.GetWatchdogInterfaceHandler();
  Serve<WatchdogInterfaceProcessor>(served, served.watchdog, events);
  Serve<BrokerModuleInterfaceProcessor>(served, module.GetBrokerModuleInterfaceHandler(), events);
  Serve<RuntimeErrorInterfaceProcessor>(served, module.GetRuntimeErrorInterfaceHandler(), events);
  Serve<ProgressInterfaceProcessor>(served, module.GetProgressInterfaceHandler(), events);
  Serve<ErrorInterfaceProcessor>(served, module.GetErrorInterfaceHandler(), events);
  Serve<WatchdogResultInterfaceProcessor>(served, module.GetWatchdogResultInterfaceHandler(),
                                          events);
  served.admin = module.GetBrokerAdminInterfaceHandler();
  Serve<BrokerAdminInterfaceProcessor>(served, served.admin, events);
  // No service of this system stands behind the reserved accessors, so a
  // handler from one of them has no processor; the caller reports it by the
  // accessor's number (06 to 40, after the five typed ones).
  int index = 5;
// The index advances before the test, so empty accessors use up their number too: if the first
// gives nothing and the second a handler, 7 is recorded.
#define OVRA_ASK_RESERVED(n)                                             \
  ++index;                                                               \
  if (module.GetReservedInterfaceHandler##n()) served.unservedReserved.push_back(index);
  OVRA_RESERVED_ACCESSORS(OVRA_ASK_RESERVED)
#undef OVRA_ASK_RESERVED
  return served;
}

// Only the limits the wire stack enforces are copied; message deadline, keepalive, stop time-out
// and pending bytes are applied by ModuleServer from its own ServerLimits.
moduleserverlib::ServerWire ToServerWire(
    const ServerLimits& limits, const std::string& host, int port,
    std::shared_ptr<const moduleserverlib::SocketMaker> sockets) {
  moduleserverlib::ServerWire wire;
  wire.host = host;
  wire.port = port;
  wire.maxMessageSize = limits.maxMessageSize;
  wire.maxStringSize = limits.maxStringSize;
  wire.maxContainerSize = limits.maxContainerSize;
  wire.idleTimeoutMs = limits.idleTimeoutMs;
  wire.sendTimeoutMs = limits.sendTimeoutMs;
  wire.sockets = std::move(sockets);
  return wire;
}

}  // namespace ovra::host
