/*
 * Builds the text of one interface call in a single buffer and hands it to the call log as one
 * record. LogIncoming or LogOutgoing has to come first, because each method just appends and the
 * head line gets no line feed of its own. Ids, hosts, text parameters and error values pass
 * through EscapeForLog, so a line feed in a peer's value cannot start a line of its own in the
 * record.
 */
#include "moduleserverlib/diagnostics/interfacelogger.h"

#include "moduleserverlib/diagnostics/logescape.h"
#include "moduleserverlib/wire/records.h"

namespace ovra::moduleserverlib {

namespace {
// 28 columns are the 23 of LogWriter's timestamp, the space after it and the 4 of ">>> ", so
// details start under the interface name.
const std::string kIndent(28, ' ');
}

InterfaceLogger::InterfaceLogger(const std::string& interfaceName,
                                 std::shared_ptr<Logger> callLog,
                                 std::shared_ptr<void> keepAlive)
    : interfaceName(interfaceName), callLog(std::move(callLog)), keepAlive(std::move(keepAlive)) {}

void InterfaceLogger::DetailLine(const std::string& text) {
  // The line feed goes in front, so the record ends without one; LogWriter::Write adds the last.
  buffer += '\n';
  buffer += kIndent;
  buffer += '[';
  buffer += text;
  buffer += ']';
}

void InterfaceLogger::LogIncoming(const std::string& method) {
  buffer += ">>> " + interfaceName + "::" + method;
}

void InterfaceLogger::LogOutgoing(const std::string& method) {
  buffer += "<<< " + interfaceName + "::" + method;
}

void InterfaceLogger::LogParameter(const std::string& name, const std::string& text) {
  DetailLine(name + " " + EscapeForLog(text));
}

void InterfaceLogger::LogParameter(const std::string& name, int64_t value) {
  DetailLine(name + " " + std::to_string(value));
}

void InterfaceLogger::LogRequest(const RequestId& request) { DetailLine("request " + EscapeForLog(request.id)); }

void InterfaceLogger::LogCaller(const Caller& caller) {
  DetailLine("caller " + EscapeForLog(caller.host) + "," + std::to_string(caller.port));
}

void InterfaceLogger::LogChain(const ChainId& chain) { DetailLine("chain " + EscapeForLog(chain.id)); }

void InterfaceLogger::LogProject(const ProjectId& project) { LogParameter("project", project.id); }

void InterfaceLogger::LogServer(const ServerId& server) {
  LogParameter("server", server.id);
  LogParameter("project", server.project_id.id);
  LogParameter("client", server.client_id);
}

void InterfaceLogger::LogProjectOperation(ProjectProgressOperation::type operation) {
  DetailLine("ProjectProgressOperation " +
             EnumText(_ProjectProgressOperation_VALUES_TO_NAMES, operation));
}

void InterfaceLogger::LogServerOperation(ServerProgressOperation::type operation) {
  DetailLine("ServerProgressOperation " +
             EnumText(_ServerProgressOperation_VALUES_TO_NAMES, operation));
}

void InterfaceLogger::LogErrorList(const std::string& /*name*/, const ErrorList& errors) {
  for (const ErrorDefinition& error : errors) {
    std::string text = "error " + SeverityText(error.level) + "," + ErrorCodeText(error.error_message);
    // Values a=1 and b=2 extend the line to "error <severity>,<code>,a=1,b=2". A value may show
    // 1024 bytes, its name the default 256.
    for (const ErrorValue& value : error.values) {
      text += "," + EscapeForLog(value.name) + "=" + EscapeForLog(value.value, kLoggedMessageBytes);
    }
    DetailLine(text);
  }
}

// Logger matches its filters against the whole buffer, so a filter found in one detail drops the
// entire call. The buffer is not cleared: flush once, after the last detail.
void InterfaceLogger::Flush() {
  if (callLog && !buffer.empty()) callLog->Log(Severity::DEBUG_, buffer);
}

}  // namespace ovra::moduleserverlib
