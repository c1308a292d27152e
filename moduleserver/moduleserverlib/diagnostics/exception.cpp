#include "moduleserver/diagnostics/exception.h"

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/wire/records.h"

namespace ovra::moduleserverlib {

namespace {

// Despite its name, error_message takes the error code; ErrorListText turns it into words through
// ErrorCodeText.
ErrorDefinition MakeError(Severity::type severity, ServerErrorCodes::type code,
                          const std::vector<ErrorValue>& values) {
  ErrorDefinition error;
  error.level = severity;
  error.error_message = code;
  error.values = values;
  return error;
}

ErrorValue MakeValue(const std::string& name, const std::string& value) {
  ErrorValue result;
  result.name = name;
  result.value = value;
  return result;
}

// `shown` makes the text of a name or value.
template <class Shown>
std::string ListText(const ErrorList& errors, Shown&& shown) {
  std::string text;
  for (const ErrorDefinition& error : errors) {
    text += "\n    [error ";
    text += SeverityText(error.level);
    text += ",";
    text += ErrorCodeText(error.error_message);
    for (const ErrorValue& value : error.values) {
      text += ",";
      text += shown(value.name, kLoggedFieldBytes);
      text += "=";
      text += shown(value.value, kLoggedMessageBytes);
    }
    text += "]";
  }
  return text;
}

}  // namespace

Exception::Exception(Severity::type severity, ServerErrorCodes::type code)
    : errors{MakeError(severity, code, {})} {
  Render();
}

Exception::Exception(Severity::type severity, ServerErrorCodes::type code,
                     const std::vector<ErrorValue>& values)
    : errors{MakeError(severity, code, values)} {
  Render();
}

Exception::Exception(ServerErrorCodes::type code, const std::string& name,
                     const std::string& value, Severity::type severity)
    : errors{MakeError(severity, code, {MakeValue(name, value)})} {
  Render();
}

const char* Exception::what() const noexcept { return text.c_str(); }

// Runs in the constructor bodies, when errors is already initialised. Code that changed errors
// later would have to call it again, or what() would show the old text.
void Exception::Render() { text = ErrorListText(errors); }

std::string ErrorListText(const ErrorList& errors) {
  return ListText(errors,
                  [](const std::string& text, size_t) -> const std::string& { return text; });
}

std::string LoggedErrorListText(const ErrorList& errors) {
  return ListText(errors, [](const std::string& text, size_t maxBytes) {
    return EscapeForLog(text, maxBytes);
  });
}

void ThrowNoSharedPointer(const char* file, int line, const std::string& target) {
  std::vector<ErrorValue> values{MakeValue("FileName", file),
                                 MakeValue("Line", std::to_string(line))};
  // An empty target is left out, so the record then carries just FileName and Line.
  if (!target.empty()) values.push_back(MakeValue("Target", target));
  throw Exception(Severity::ERROR_, ServerErrorCodes::ERROR_NO_SHARED_POINTER, values);
}

}  // namespace ovra::moduleserverlib
