#include "moduleserver/modulebase.h"

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/diagnostics/modulelog.h"
#include "moduleserverlib/handlers/defaultnotificationregistrationinterfacehandler.h"
#include "moduleserverlib/handlers/defaultstatisticinterfacehandler.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "moduleserver/outbound/connectionpool.h"
#include "moduleserverlib/transport/clientsockets.h"

namespace ovra::moduleserverlib {

namespace {

void Debug(const std::string& text) { ModuleLog::Instance().Log(Severity::DEBUG_, text); }

// A count of 1 gives "1 module option", 2 gives "2 module options".
std::string Counted(size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

// Drops this class's reference to the communicator first; the base class destructor releases the
// handlers afterwards.
ModuleBase::~ModuleBase() { communicator.reset(); }

void ModuleBase::HostHook1(std::shared_ptr<void>, int32_t) {}

void ModuleBase::HostHook2() {}

void ModuleBase::HostHook3(int32_t) {}

OptionTable ModuleBase::GetOptionDescriptions() const { return {}; }

void ModuleBase::Initialize(std::shared_ptr<ModuleCommunicator> newCommunicator,
                            std::shared_ptr<ModuleOptions> options,
                            const std::vector<std::string>& arguments) {
  // Refused before anything changes: every later step needs both.
  CheckNotNull(newCommunicator, "modulebase.cpp", __LINE__, "communicator");
  CheckNotNull(options, "modulebase.cpp", __LINE__, "options");
  communicator = std::move(newCommunicator);
  // Passes the member, since `newCommunicator` is empty after the move.
  CreateDefaultHandlers(communicator);
  const bool logToConsole = options->HasOption("log_to_console");
  // Has to precede the Debug lines below, which go through this log. GetLogger throws when the
  // host set no logger; the communicator and the handlers are already in place then.
  ModuleLog::Instance().Initialize(communicator->GetLogger(), logToConsole);
  ConnectionPool::Configure(options);
  // This library's own copy of the framework opens the module's connections.
  SetClientSockets(communicator->GetClientSockets());
  LogModuleOptions(options);
  LogModuleArguments(arguments);
  Debug("Initializing " + communicator->GetOwnConnection().info.name + "...");
}

// Calling it again replaces all three handlers; one handed out earlier lives on as long as its
// holder keeps it.
void ModuleBase::CreateDefaultHandlers(std::shared_ptr<ModuleCommunicator> shared) {
  notificationRegistrationHandler =
      std::make_shared<DefaultNotificationRegistrationInterfaceHandler>(shared);
  statisticHandler = std::make_shared<DefaultStatisticInterfaceHandler>(shared);
  watchdogHandler = std::make_shared<DefaultWatchdogInterfaceHandler>(shared);
}

void ModuleBase::LogModuleOptions(const std::shared_ptr<ModuleOptions>& options) {
  const auto list = options->GetOptions();
  if (list.empty()) {
    Debug("No module options");
    return;
  }
  Debug(Counted(list.size(), "module option"));
  // An option without a value is logged as "--name", one with a value as "--name=value".
  for (const auto& [name, value] : list) Debug(value.empty() ? "--" + name : "--" + name + "=" + value);
}

void ModuleBase::LogModuleArguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    Debug("No module arguments");
    return;
  }
  Debug(Counted(arguments.size(), "module argument"));
  for (const std::string& argument : arguments) Debug(argument);
}

}  // namespace ovra::moduleserverlib
