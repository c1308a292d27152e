// ModuleInterfaceHandlers: one accessor per service of the system, each
// returning the handler that serves it or an empty pointer. Holds the three
// default handlers every module serves; a module overrides the accessors of
// the further services it serves. Called by the host on one thread.
#pragma once

#include <memory>

namespace ovra::moduleserverlib {

class BrokerAdminInterfaceHandlerBase;
class BrokerModuleInterfaceHandlerBase;
class DefaultNotificationRegistrationInterfaceHandler;
class DefaultStatisticInterfaceHandler;
class DefaultWatchdogInterfaceHandler;
class ErrorInterfaceHandlerBase;
class ProgressInterfaceHandlerBase;
class RuntimeErrorInterfaceHandlerBase;
class WatchdogResultInterfaceHandlerBase;

// Accessors for services of the wider system that this system does not
// define; they hand out untyped handlers and are empty here. They keep their
// places in the module object: the first five of the forty places carry the
// typed accessors of the further services, so the numbering starts at 06.
#define OVRA_RESERVED_ACCESSORS(X)                                                       \
  X(06) X(07) X(08) X(09) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) \
  X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) X(32) X(33) \
  X(34) X(35) X(36) X(37) X(38) X(39) X(40)

class ModuleInterfaceHandlers {
 public:
  ModuleInterfaceHandlers() = default;
  virtual ~ModuleInterfaceHandlers();
  ModuleInterfaceHandlers(const ModuleInterfaceHandlers&) = delete;
  ModuleInterfaceHandlers& operator=(const ModuleInterfaceHandlers&) = delete;

  virtual std::shared_ptr<DefaultNotificationRegistrationInterfaceHandler>
  GetNotificationRegistrationInterfaceHandler();
  virtual std::shared_ptr<DefaultStatisticInterfaceHandler> GetStatisticInterfaceHandler();
  virtual std::shared_ptr<DefaultWatchdogInterfaceHandler> GetWatchdogInterfaceHandler();
  virtual std::shared_ptr<BrokerModuleInterfaceHandlerBase> GetBrokerModuleInterfaceHandler();
  // The services a module may serve beyond the defaults; empty here.
  virtual std::shared_ptr<RuntimeErrorInterfaceHandlerBase> GetRuntimeErrorInterfaceHandler();
  virtual std::shared_ptr<ProgressInterfaceHandlerBase> GetProgressInterfaceHandler();
  virtual std::shared_ptr<ErrorInterfaceHandlerBase> GetErrorInterfaceHandler();
  virtual std::shared_ptr<WatchdogResultInterfaceHandlerBase> GetWatchdogResultInterfaceHandler();
  // The operator view of a broker's registry; empty here and for modules that
  // are no broker.
  virtual std::shared_ptr<BrokerAdminInterfaceHandlerBase> GetBrokerAdminInterfaceHandler();

#define OVRA_DECLARE_RESERVED(n) virtual std::shared_ptr<void> GetReservedInterfaceHandler##n();
  OVRA_RESERVED_ACCESSORS(OVRA_DECLARE_RESERVED)
#undef OVRA_DECLARE_RESERVED

 protected:
  std::shared_ptr<DefaultNotificationRegistrationInterfaceHandler> notificationRegistrationHandler;
  std::shared_ptr<DefaultStatisticInterfaceHandler> statisticHandler;
  std::shared_ptr<DefaultWatchdogInterfaceHandler> watchdogHandler;
};

}  // namespace ovra::moduleserverlib
