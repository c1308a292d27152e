// InterfaceLogger: builds one interface-call record (">>> " received or
// "<<< " sent, then one indented detail line per argument) and writes it to
// the interface-call Logger on Flush. When that log takes no DEBUG_ record
// (none given, no writer, a lower level), nothing is built. Lives on one
// call's stack, where it keeps a record of usual length; not shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/diagnostics/stacktext.h"

namespace ovra::moduleserverlib {

class InterfaceLogger {
 public:
  // `interfaceName` is not copied: it must outlive the record.
  // `keepAlive` is held until destruction and not used otherwise.
  InterfaceLogger(std::string_view interfaceName, std::shared_ptr<Logger> callLog,
                  std::shared_ptr<void> keepAlive = nullptr);
  virtual ~InterfaceLogger() = default;

  void LogIncoming(std::string_view method);
  void LogOutgoing(std::string_view method);
  void LogParameter(std::string_view name, std::string_view text);
  void LogParameter(std::string_view name, int64_t value);
  void LogRequest(const RequestId& request);
  void LogCaller(const Caller& caller);
  void LogChain(const ChainId& chain);
  void LogProject(const ProjectId& project);
  void LogServer(const ServerId& server);
  void LogProjectOperation(ProjectProgressOperation::type operation);
  void LogServerOperation(ServerProgressOperation::type operation);
  void LogErrorList(std::string_view name, const ErrorList& errors);

  // Writes the record at DEBUG_ when there is a call log and a text.
  void Flush();

 private:
  // Starts the record with `direction`, the interface and `method`.
  void Begin(std::string_view direction, std::string_view method);
  // Starts a detail line with `start` ("\n<indent>[" and a label); false
  // (nothing added) when no record is built. The caller adds the rest and
  // the closing ']'.
  bool OpenLine(std::string_view start);
  // The detail line `start`, `text` (escaped), ']'.
  void Line(std::string_view start, std::string_view text);

  StackText buffer;  // the record so far
  const std::string_view interfaceName;
  const std::shared_ptr<Logger> callLog;
  // Whether callLog takes a DEBUG_ record; without it nothing is built.
  const bool taken;
  std::shared_ptr<void> keepAlive;
};

}  // namespace ovra::moduleserverlib
