// InterfaceLogger: builds one interface-call record (">>> " received or
// "<<< " sent, then one indented detail line per argument) and writes it to
// the interface-call Logger on Flush. Lives on one call's stack; not shared.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "moduleserverlib/diagnostics/exception.h"
#include "moduleserverlib/diagnostics/logger.h"

namespace ovra::moduleserverlib {

class InterfaceLogger {
 public:
  // `keepAlive` is held until destruction and not used otherwise.
  InterfaceLogger(const std::string& interfaceName, std::shared_ptr<Logger> callLog,
                  std::shared_ptr<void> keepAlive = nullptr);
  virtual ~InterfaceLogger() = default;

  void LogIncoming(const std::string& method);
  void LogOutgoing(const std::string& method);
  void LogParameter(const std::string& name, const std::string& text);
  void LogParameter(const std::string& name, int64_t value);
  void LogRequest(const RequestId& request);
  void LogCaller(const Caller& caller);
  void LogChain(const ChainId& chain);
  void LogProject(const ProjectId& project);
  void LogServer(const ServerId& server);
  void LogProjectOperation(ProjectProgressOperation::type operation);
  void LogServerOperation(ServerProgressOperation::type operation);
  void LogErrorList(const std::string& name, const ErrorList& errors);

  // Writes the record at DEBUG_ when there is a call log and a text.
  void Flush();

 private:
  void DetailLine(const std::string& text);

  std::string buffer;  // the record so far
  std::string interfaceName;
  std::shared_ptr<Logger> callLog;
  std::shared_ptr<void> keepAlive;
};

}  // namespace ovra::moduleserverlib
