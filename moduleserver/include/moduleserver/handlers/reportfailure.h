// The texts of handler exception reporting: the Exception a foreign failure
// is reported as, the failure record written when a report itself fails, and
// the standard-output line for a failure nothing else could handle.
// Stateless; callable from any thread.
#pragma once

#include <string>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/outbound/moduleconnection.h"

namespace ovra::moduleserverlib {

// Exception(ERROR_, SERVER_UNKNOWN_ERROR) with the one value ("Message",
// message), the message bounded (BoundedText) as it may quote a peer.
Exception UnknownError(const std::string& message);

// Call only inside a catch block. Writes at ERROR_ to the module log the
// record of a report (`function`, e.g. ...::ReportRuntimeError) that failed
// with the exception being handled while it reported `reported`, unless a
// MutedReportFailures lives on this thread. Never throws.
void LogReportFailure(const std::string& function, const Exception& reported,
                      const RequestId& requestId, const Caller& caller, const ChainId& chainId,
                      const ModuleConnection& connection) noexcept;

// While one lives, LogReportFailure on the constructing thread writes
// nothing: for reports whose failures a summary line tells instead. Reports
// run to their end on the thread that makes them, so the scope covers them.
class MutedReportFailures {
 public:
  MutedReportFailures();
  ~MutedReportFailures();
  MutedReportFailures(const MutedReportFailures&) = delete;
  MutedReportFailures& operator=(const MutedReportFailures&) = delete;

 private:
  const bool wasMuted;
};

// Writes "*** " function "(): really unexpected unhandled exception ***" and a
// line end to the standard output. Never throws.
void PrintUnexpectedFailure(const std::string& function) noexcept;

}  // namespace ovra::moduleserverlib
