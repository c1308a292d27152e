#include "moduleserver/outbound/communicationerror.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "moduleserver/diagnostics/logescape.h"

namespace ovra::moduleserverlib {

namespace {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // The demangled name is allocated with malloc, so it must be released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  // Where demangling works, "20ErrorInterfaceClient" becomes "ErrorInterfaceClient"; otherwise the
  // raw name is used rather than failing while an error is being reported.
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

Exception CommunicationError(const ModuleConnection& record, const std::string& interfaceText,
                             const std::string& detail, const std::string& operation, int line) {
  std::string text;
  if (record.HasName()) text = BoundedText(record.info.name) + " ";
  text += interfaceText + " " + BoundedText(record.info.host) + " " +
          std::to_string(record.info.port) + ": " + detail + "; function:" + operation +
          "; line:" + std::to_string(line);
  return Exception(ServerErrorCodes::COMMUNICATION_ERROR, "ErrorMessage", text,
                   Severity::ERROR_);
}

std::string DetailText(const std::exception& caught) {
  if (dynamic_cast<const Exception*>(&caught)) return caught.what();
  return BoundedText(caught.what());
}

ErrorList TimeoutErrors() {
  ErrorDefinition error;
  error.level = Severity::ERROR_;
  error.error_message = ServerErrorCodes::TIMEOUT;
  return ErrorList{error};
}

std::string OperationText(const std::string& classTemplate, const std::type_info& client,
                          const std::string& operation) {
  return "ovra::moduleserverlib::" + classTemplate + "<class " + TypeName(client) +
         ">::" + operation;
}

}  // namespace ovra::moduleserverlib
