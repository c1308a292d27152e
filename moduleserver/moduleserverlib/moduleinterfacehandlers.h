// ModuleInterfaceHandlers: one accessor per service of the system, each
// returning the handler that serves it or an empty pointer. Holds the three
// default handlers every module serves. Called by the host on one thread.
#pragma once

#include <memory>

namespace ovra::moduleserverlib {

class BrokerModuleInterfaceHandlerBase;
class DefaultNotificationRegistrationInterfaceHandler;
class DefaultStatisticInterfaceHandler;
class DefaultWatchdogInterfaceHandler;

// Accessors for services of the wider system that no module of this library
// serves; they hand out untyped handlers and are empty here.
#define OVRA_RESERVED_ACCESSORS(X)                                                       \
  X(01) X(02) X(03) X(04) X(05) X(06) X(07) X(08) X(09) X(10) X(11) X(12) X(13) X(14) \
  X(15) X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) \
  X(29) X(30) X(31) X(32) X(33) X(34) X(35) X(36) X(37) X(38) X(39) X(40)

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

#define OVRA_DECLARE_RESERVED(n) virtual std::shared_ptr<void> GetReservedInterfaceHandler##n();
  OVRA_RESERVED_ACCESSORS(OVRA_DECLARE_RESERVED)
#undef OVRA_DECLARE_RESERVED

 protected:
  std::shared_ptr<DefaultNotificationRegistrationInterfaceHandler> notificationRegistrationHandler;
  std::shared_ptr<DefaultStatisticInterfaceHandler> statisticHandler;
  std::shared_ptr<DefaultWatchdogInterfaceHandler> watchdogHandler;
};

}  // namespace ovra::moduleserverlib
