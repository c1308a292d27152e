// A received report: its record, with the peer texts escaped and capped, its
// log line "Reported " operation " from " host ":" port ": " text, and how
// the handlers record it. Thread safe.
#pragma once

#include <string>
#include <vector>

#include "moduleserver_types.h"
#include "reportbook.h"

namespace ovra::runtimemodule {

// The errors as their text forms, e.g. "COMMUNICATION_ERROR(62)", separated
// by ", "; "no errors" for an empty list.
std::string ErrorsText(const std::vector<ErrorDefinition>& errors);

// A report of `operation` from `caller`, answered with a fresh request id;
// `text` is escaped and capped here.
Report MakeReport(const std::string& operation, const Caller& caller, const std::string& text);

std::string ReportLine(const Report& report);

// Logs `report` through `handler`'s module log, answers the call with the
// report's request id and keeps the report in `book`.
template <class Handler>
void Record(Handler& handler, ReportBook& book, Report report, RequestId& result) {
  handler.Log(ReportLine(report), Severity::INFORMATION_);
  result.id = report.requestId;
  book.Add(std::move(report));
}

}  // namespace ovra::runtimemodule
