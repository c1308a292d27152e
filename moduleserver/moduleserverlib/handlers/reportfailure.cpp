#include "moduleserver/handlers/reportfailure.h"

#include <iostream>
#include <sstream>

#include "moduleserver/diagnostics/exceptionclass.h"
#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/modulelog.h"

namespace ovra::moduleserverlib {

namespace {

thread_local bool muted = false;

// What the record says about the new exception: a fixed headline for its kind, and a text that is
// ready to be logged without further escaping.
struct Cause {
  std::string headline;
  std::string text;
};

// Call only inside a catch block. Every text is escaped for the log here.
Cause CurrentCause() {
  const ExceptionClass caught = ClassifyCurrentException();
  switch (caught.kind) {
    case ExceptionKind::kFramework:
      return {"ZEL exception while processing interface handler exception",
              LoggedErrorListText(caught.framework->GetErrors())};
    case ExceptionKind::kThrift:
      return {"THRIFT exception while processing interface handler exception",
              EscapeForLog(caught.what, kLoggedMessageBytes)};
    case ExceptionKind::kStandard:
      return {"STANDARD exception while processing interface handler exception",
              EscapeForLog(caught.what, kLoggedMessageBytes)};
    case ExceptionKind::kErrorList:
    case ExceptionKind::kOther:
      break;
  }
  return {"GENERAL exception while processing interface handler exception",
          "no information available"};
}

}  // namespace

Exception UnknownError(const std::string& message) {
  return Exception(ServerErrorCodes::SERVER_UNKNOWN_ERROR, "Message", BoundedText(message),
                   Severity::ERROR_);
}

void LogReportFailure(const std::string& function, const Exception& reported,
                      const RequestId& requestId, const Caller& caller, const ChainId& chainId,
                      const ModuleConnection& connection) noexcept {
  if (muted) return;
  try {
    const Cause cause = CurrentCause();
    std::ostringstream record;
    record << cause.headline << " [" << function << "()]\n"
           << "original exception:\n"
           << LoggedErrorListText(reported.GetErrors()) << "\n"
           << "caused new exception:\n"
           << cause.text << "\n"
           << "interface handler info:\n"
           << "chain id: " << EscapeForLog(chainId.id) << "\n"
           << "request id: " << EscapeForLog(requestId.id) << "\n"
           << "caller: " << EscapeForLog(caller.host) << "," << caller.port << "\n"
           << "connection: " << EscapeForLog(ToString(connection)) << "\n";
    ModuleLog::Instance().Log(Severity::ERROR_, record.str());
  } catch (...) {
    // The record is the last resort; a failure to write it goes nowhere.
  }
}

MutedReportFailures::MutedReportFailures() : wasMuted(muted) { muted = true; }

MutedReportFailures::~MutedReportFailures() { muted = wasMuted; }

void PrintUnexpectedFailure(const std::string& function) noexcept {
  try {
    // std::endl also flushes, so the line is out even if the process ends right afterwards.
    std::cout << "*** " << function << "(): really unexpected unhandled exception ***"
              << std::endl;
  } catch (...) {
    // Standard output is the last resort.
  }
}

}  // namespace ovra::moduleserverlib
