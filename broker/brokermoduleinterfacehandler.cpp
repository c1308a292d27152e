#include "broker/brokermoduleinterfacehandler.h"

#include <boost/algorithm/string/trim.hpp>

#include "moduleserverlib/diagnostics/logescape.h"
#include "moduleserverlib/wire/records.h"

namespace ovra::brokermodule {

namespace {

using moduleserverlib::EscapeForLog;
using moduleserverlib::kMaxHostBytes;
using moduleserverlib::kMaxModuleNameBytes;

// White space as the global locale classifies it, at both ends.
std::string Trimmed(const std::string& text) { return boost::algorithm::trim_copy(text); }

}  // namespace

BrokerModuleInterfaceHandler::BrokerModuleInterfaceHandler(
    std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator, size_t maxRecords)
    : BrokerModuleInterfaceHandlerBase(std::move(communicator)),
      maxRecords(maxRecords),
      moduleRegister(std::make_shared<ModuleRegister>(maxRecords)) {}

bool BrokerModuleInterfaceHandler::CheckRegistration(ModuleConnectionInfo& info) {
  info.name = Trimmed(info.name);
  info.host = Trimmed(info.host);
  bool valid = true;
  if (info.name.empty()) {
    Log("Empty module name passed to Register (call ignored)", Severity::WARNING_);
    valid = false;
  } else if (info.name.size() > kMaxModuleNameBytes) {
    Log("Module name longer than " + std::to_string(kMaxModuleNameBytes) +
            " bytes passed to Register (call ignored): " + EscapeForLog(info.name),
        Severity::WARNING_);
    valid = false;
  }
  if (info.host.empty()) {
    Log("Empty module host passed to Register (call ignored)", Severity::WARNING_);
    valid = false;
  } else if (info.host.size() > kMaxHostBytes) {
    Log("Module host longer than " + std::to_string(kMaxHostBytes) +
            " bytes passed to Register (call ignored): " + EscapeForLog(info.host),
        Severity::WARNING_);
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
  if (!moduleRegister->Store(record)) {
    // Only the first refusal is logged: a flood of new names would flood the log.
    if (refused.fetch_add(1, std::memory_order_relaxed) == 0) {
      Log("Module register full (" + std::to_string(maxRecords) + " records): new module names " +
              "passed to Register are ignored, first [" + EscapeForLog(record.name) + "]" +
              " (call ignored)",
          Severity::WARNING_);
    }
    return;
  }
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
