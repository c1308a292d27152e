/*
 * Decides whether a text is to be logged and hands it to one or two writers. Both logging methods
 * apply the same test first; what passes goes to the main writer and, when it is a warning or more
 * severe, also to the second writer if there is one. A lower number is more severe.
 */
#include "moduleserver/diagnostics/logger.h"

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/wire/records.h"

namespace ovra::moduleserverlib {

Logger::Logger(int level, std::shared_ptr<LogWriter> writer, std::vector<std::string> filters,
               std::shared_ptr<LogWriter> warnings)
    : level(level),
      writer(std::move(writer)),
      filters(std::move(filters)),
      warnings(std::move(warnings)) {}

bool Logger::Passes(int severity, std::string_view text) const {
  // Without a main writer nothing passes, so the second writer gets nothing either.
  return writer && severity <= level && !text.empty() && !IsFiltered(text);
}

void Logger::Log(int severity, std::string_view text) const {
  if (!Passes(severity, text)) return;
  writer->Write(text, severity);
  if (warnings && severity <= Severity::WARNING_) warnings->Write(text, severity);
}

void Logger::LogErrors(int severity, const std::string& message, const ErrorList& errors) const {
  // Only the message is held against the filters, not the error details.
  if (!Passes(severity, message)) return;
  std::string record = message + "\n";
  for (size_t i = 0; i < errors.size(); ++i) {
    // Each error is set four columns deeper than the one before: 28 spaces for the first, 32 for
    // the second.
    const std::string indent(28 + 4 * i, ' ');
    const ErrorDefinition& error = errors[i];
    record += indent + "Severity = " + SeverityText(error.level) + "\n";
    record += indent + "Code = " + ErrorCodeText(error.error_message) + "\n";
    for (const ErrorValue& value : error.values) {
      record += indent + EscapeForLog(value.name) + " = " +
                EscapeForLog(value.value, kLoggedMessageBytes) + "\n";
    }
  }
  writer->Write(record, severity);
  // The second writer gets the message without the error list.
  if (warnings && severity <= Severity::WARNING_) warnings->Write(message, severity);
}

bool Logger::IsFiltered(std::string_view text) const {
  for (const std::string& filter : filters) {
    if (text.find(filter) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ovra::moduleserverlib
