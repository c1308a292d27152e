#include "broker/brokermoduleinterfacehandler.h"

#include <boost/algorithm/string/trim.hpp>

#include "moduleserverlib/diagnostics/logescape.h"

namespace ovra::brokermodule {

namespace {

using moduleserverlib::EscapeForLog;

// White space as the global locale classifies it, at both ends.
std::string Trimmed(const std::string& text) { return boost::algorithm::trim_copy(text); }

}  // namespace

BrokerModuleInterfaceHandler::BrokerModuleInterfaceHandler(
    std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator)
    : BrokerModuleInterfaceHandlerBase(std::move(communicator)),
      moduleRegister(std::make_shared<ModuleRegister>()) {}

bool BrokerModuleInterfaceHandler::CheckRegistration(ModuleConnectionInfo& info) {
  info.name = Trimmed(info.name);
  info.host = Trimmed(info.host);
  bool valid = true;
  if (info.name.empty()) {
    Log("Empty module name passed to Register (call ignored)", Severity::WARNING_);
    valid = false;
  }
  if (info.host.empty()) {
    Log("Empty module host passed to Register (call ignored)", Severity::WARNING_);
    valid = false;
  }
  if (info.port <= 0) {
    Log("Zero module port passed to Register (call ignored)", Severity::WARNING_);
    valid = false;
  }
  return valid;
}

void BrokerModuleInterfaceHandler::HandleRegister(const ModuleConnectionInfo& info) {
  ModuleConnectionInfo record = info;
  if (!CheckRegistration(record)) return;
  moduleRegister->Store(record);
  Log("Registered [" + EscapeForLog(record.name) + ":" + EscapeForLog(record.host) + ":" +
          std::to_string(record.port) + "]",
      Severity::DEBUG_);
}

void BrokerModuleInterfaceHandler::HandleUnregister(const std::string& module_name) {
  const std::string name = Trimmed(module_name);
  if (name.empty()) {
    Log("Empty module name passed to Unregister (call ignored)", Severity::WARNING_);
    return;
  }
  moduleRegister->Remove(name);
  Log("Unregistered [" + EscapeForLog(module_name) + "]", Severity::DEBUG_);
}

void BrokerModuleInterfaceHandler::HandleGetInfo(ModuleConnectionInfo& result,
                                                 const std::string& module_name) {
  const std::string name = Trimmed(module_name);
  if (name.empty()) {
    Log("Empty module name passed to GetInfo (call ignored)", Severity::WARNING_);
    return;
  }
  moduleRegister->Find(name, result);
}

}  // namespace ovra::brokermodule
