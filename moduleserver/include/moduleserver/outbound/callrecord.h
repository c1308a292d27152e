// The call log record of an outbound call, built from the call's arguments:
// one detail line per argument, chosen by its type (a RequestId its request
// line, a ChainId its chain line, an ErrorList the "errors" list, ...). A
// text argument has no line of its own type; it goes in as NamedText, which
// names its line and passes the text on to the generated client. An argument
// type without a line here does not compile into a record. Stateless.
#pragma once

#include <string>

#include "moduleserver_types.h"
#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/diagnostics/interfacelogger.h"

namespace ovra::moduleserverlib {

// A text argument with the name its record line shows. Refers to both; lives
// for one call.
struct NamedText {
  const char* name;
  const std::string& text;

  operator const std::string&() const { return text; }  // what the client is given
};

inline void RecordArgument(InterfaceLogger& log, const RequestId& request) {
  log.LogRequest(request);
}
inline void RecordArgument(InterfaceLogger& log, const Caller& caller) { log.LogCaller(caller); }
inline void RecordArgument(InterfaceLogger& log, const ChainId& chain) { log.LogChain(chain); }
inline void RecordArgument(InterfaceLogger& log, const ProjectId& project) {
  log.LogProject(project);
}
inline void RecordArgument(InterfaceLogger& log, const ServerId& server) {
  log.LogServer(server);
}
inline void RecordArgument(InterfaceLogger& log, ProjectProgressOperation::type operation) {
  log.LogProjectOperation(operation);
}
inline void RecordArgument(InterfaceLogger& log, ServerProgressOperation::type operation) {
  log.LogServerOperation(operation);
}
inline void RecordArgument(InterfaceLogger& log, const ErrorList& errors) {
  log.LogErrorList("errors", errors);
}
inline void RecordArgument(InterfaceLogger& log, const NamedText& text) {
  log.LogParameter(text.name, text.text);
}

// The record of sent call `method`: its "<<< " line, then each argument's.
template <class... Args>
void RecordCall(InterfaceLogger& log, const char* method, const Args&... args) {
  log.LogOutgoing(method);
  (RecordArgument(log, args), ...);
}

}  // namespace ovra::moduleserverlib
