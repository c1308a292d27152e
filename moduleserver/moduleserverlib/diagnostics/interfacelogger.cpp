#include "moduleserverlib/diagnostics/interfacelogger.h"

#include <charconv>

#include "moduleserverlib/diagnostics/logescape.h"
#include "moduleserverlib/wire/records.h"

namespace ovra::moduleserverlib {

namespace {

// What starts each detail line: a line feed, 28 blanks of indent, '['.
const std::string kLineStart = "\n" + std::string(28, ' ') + "[";
// Room for a typical record, so that it is not grown step by step.
constexpr size_t kRecordBytes = 512;

}  // namespace

InterfaceLogger::InterfaceLogger(std::string_view interfaceName, std::shared_ptr<Logger> callLog,
                                 std::shared_ptr<void> keepAlive)
    : interfaceName(interfaceName),
      callLog(std::move(callLog)),
      taken(this->callLog && this->callLog->GetWriter() &&
            Severity::DEBUG_ <= this->callLog->GetLevel()),
      keepAlive(std::move(keepAlive)) {}

void InterfaceLogger::Begin(std::string_view direction, std::string_view method) {
  if (!taken) return;
  buffer.reserve(kRecordBytes);
  buffer += direction;
  buffer += interfaceName;
  buffer += "::";
  buffer += method;
}

bool InterfaceLogger::OpenLine(std::string_view label) {
  if (!taken) return false;
  if (buffer.empty()) buffer.reserve(kRecordBytes);
  buffer += kLineStart;
  buffer += label;
  return true;
}

void InterfaceLogger::AppendNumber(int64_t value) {
  char digits[24];
  buffer.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void InterfaceLogger::LogIncoming(std::string_view method) { Begin(">>> ", method); }

void InterfaceLogger::LogOutgoing(std::string_view method) { Begin("<<< ", method); }

void InterfaceLogger::LogParameter(std::string_view name, std::string_view text) {
  if (!OpenLine(name)) return;
  buffer += ' ';
  AppendForLog(buffer, text);
  buffer += ']';
}

void InterfaceLogger::LogParameter(std::string_view name, int64_t value) {
  if (!OpenLine(name)) return;
  buffer += ' ';
  AppendNumber(value);
  buffer += ']';
}

void InterfaceLogger::LogRequest(const RequestId& request) { LogParameter("request", request.id); }

void InterfaceLogger::LogCaller(const Caller& caller) {
  if (!OpenLine("caller ")) return;
  AppendForLog(buffer, caller.host);
  buffer += ',';
  AppendNumber(caller.port);
  buffer += ']';
}

void InterfaceLogger::LogChain(const ChainId& chain) { LogParameter("chain", chain.id); }

void InterfaceLogger::LogProject(const ProjectId& project) { LogParameter("project", project.id); }

void InterfaceLogger::LogServer(const ServerId& server) {
  LogParameter("server", server.id);
  LogParameter("project", server.project_id.id);
  LogParameter("client", server.client_id);
}

void InterfaceLogger::LogProjectOperation(ProjectProgressOperation::type operation) {
  if (!OpenLine("ProjectProgressOperation ")) return;
  AppendEnumText(buffer, _ProjectProgressOperation_VALUES_TO_NAMES, operation);
  buffer += ']';
}

void InterfaceLogger::LogServerOperation(ServerProgressOperation::type operation) {
  if (!OpenLine("ServerProgressOperation ")) return;
  AppendEnumText(buffer, _ServerProgressOperation_VALUES_TO_NAMES, operation);
  buffer += ']';
}

void InterfaceLogger::LogErrorList(std::string_view /*name*/, const ErrorList& errors) {
  for (const ErrorDefinition& error : errors) {
    if (!OpenLine("error ")) return;
    buffer += SeverityText(error.level);
    buffer += ',';
    buffer += ErrorCodeText(error.error_message);
    for (const ErrorValue& value : error.values) {
      buffer += ',';
      AppendForLog(buffer, value.name);
      buffer += '=';
      AppendForLog(buffer, value.value, kLoggedMessageBytes);
    }
    buffer += ']';
  }
}

void InterfaceLogger::Flush() {
  if (taken && !buffer.empty()) callLog->Log(Severity::DEBUG_, buffer);
}

}  // namespace ovra::moduleserverlib
