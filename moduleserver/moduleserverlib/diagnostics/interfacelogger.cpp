#include "moduleserver/diagnostics/interfacelogger.h"

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/wire/records.h"

namespace ovra::moduleserverlib {

namespace {

// "\n", 28 blanks of indent, '[' and `label`: how a detail line starts.
std::string LineStart(std::string_view label) {
  return "\n" + std::string(28, ' ') + "[" + std::string(label);
}

const std::string kLineStart = LineStart("");
// The starts of the lines of the records written most, made once.
const std::string kRequestLine = LineStart("request ");
const std::string kCallerLine = LineStart("caller ");
const std::string kChainLine = LineStart("chain ");
const std::string kServerLine = LineStart("server ");
const std::string kProjectLine = LineStart("project ");
const std::string kClientLine = LineStart("client ");
const std::string kProjectOperationLine = LineStart("ProjectProgressOperation ");
const std::string kServerOperationLine = LineStart("ServerProgressOperation ");
const std::string kErrorLine = LineStart("error ");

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
  buffer.append(direction);
  buffer.append(interfaceName);
  buffer.append("::");
  buffer.append(method);
}

bool InterfaceLogger::OpenLine(std::string_view start) {
  if (!taken) return false;
  buffer.append(start);
  return true;
}

void InterfaceLogger::Line(std::string_view start, std::string_view text) {
  if (!OpenLine(start)) return;
  AppendForLog(buffer, text);
  buffer.push_back(']');
}

void InterfaceLogger::LogIncoming(std::string_view method) { Begin(">>> ", method); }

void InterfaceLogger::LogOutgoing(std::string_view method) { Begin("<<< ", method); }

void InterfaceLogger::LogParameter(std::string_view name, std::string_view text) {
  if (!OpenLine(kLineStart)) return;
  buffer.append(name);
  buffer.push_back(' ');
  AppendForLog(buffer, text);
  buffer.push_back(']');
}

void InterfaceLogger::LogParameter(std::string_view name, int64_t value) {
  if (!OpenLine(kLineStart)) return;
  buffer.append(name);
  buffer.push_back(' ');
  AppendDecimal(buffer, value);
  buffer.push_back(']');
}

void InterfaceLogger::LogRequest(const RequestId& request) { Line(kRequestLine, request.id); }

void InterfaceLogger::LogCaller(const Caller& caller) {
  if (!OpenLine(kCallerLine)) return;
  AppendForLog(buffer, caller.host);
  buffer.push_back(',');
  AppendDecimal(buffer, caller.port);
  buffer.push_back(']');
}

void InterfaceLogger::LogChain(const ChainId& chain) { Line(kChainLine, chain.id); }

void InterfaceLogger::LogProject(const ProjectId& project) { Line(kProjectLine, project.id); }

void InterfaceLogger::LogServer(const ServerId& server) {
  Line(kServerLine, server.id);
  Line(kProjectLine, server.project_id.id);
  Line(kClientLine, server.client_id);
}

void InterfaceLogger::LogProjectOperation(ProjectProgressOperation::type operation) {
  if (!OpenLine(kProjectOperationLine)) return;
  AppendEnumText(buffer, _ProjectProgressOperation_VALUES_TO_NAMES, operation);
  buffer.push_back(']');
}

void InterfaceLogger::LogServerOperation(ServerProgressOperation::type operation) {
  if (!OpenLine(kServerOperationLine)) return;
  AppendEnumText(buffer, _ServerProgressOperation_VALUES_TO_NAMES, operation);
  buffer.push_back(']');
}

void InterfaceLogger::LogErrorList(std::string_view /*name*/, const ErrorList& errors) {
  for (const ErrorDefinition& error : errors) {
    if (!OpenLine(kErrorLine)) return;
    buffer.append(SeverityText(error.level));
    buffer.push_back(',');
    buffer.append(ErrorCodeText(error.error_message));
    for (const ErrorValue& value : error.values) {
      buffer.push_back(',');
      AppendForLog(buffer, value.name);
      buffer.push_back('=');
      AppendForLog(buffer, value.value, kLoggedMessageBytes);
    }
    buffer.push_back(']');
  }
}

void InterfaceLogger::Flush() {
  if (taken && !buffer.empty()) callLog->Log(Severity::DEBUG_, buffer.view());
}

}  // namespace ovra::moduleserverlib
