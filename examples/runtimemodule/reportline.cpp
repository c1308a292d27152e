/*
 * Builds a report's record and its log line. MakeReport escapes the host and the text once, so
 * that ReportLine can join the fields as stored and the book and the log show the same.
 */
#include "reportline.h"

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/requestid.h"
#include "moduleserver/wire/records.h"

namespace ovra::runtimemodule {

using moduleserverlib::EscapeForLog;

std::string ErrorsText(const std::vector<ErrorDefinition>& errors) {
  if (errors.empty()) return "no errors";
  std::string text;
  for (const ErrorDefinition& error : errors) {
    if (!text.empty()) text += ", ";
    text += moduleserverlib::ErrorCodeText(error.error_message);
  }
  return text;
}

// The operation is stored unescaped, so callers must pass a fixed name, not a peer's text.
Report MakeReport(const std::string& operation, const Caller& caller, const std::string& text) {
  Report report;
  report.operation = operation;
  report.host = EscapeForLog(caller.host);
  report.port = caller.port;
  report.text = EscapeForLog(text);
  report.requestId = moduleserverlib::NewRequestId();
  return report;
}

std::string ReportLine(const Report& report) {
  return "Reported " + report.operation + " from " + report.host + ":" +
         std::to_string(report.port) + ": " + report.text;
}

}  // namespace ovra::runtimemodule
