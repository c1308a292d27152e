// Exception: the framework's one exception type. Its content is a list of
// ErrorDefinition wire records, so a catcher can forward it to another module
// unchanged. Immutable after construction, so a const Exception may be read
// from any thread; what() never allocates.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "moduleserver_types.h"

namespace ovra::moduleserverlib {

using ErrorList = std::vector<ErrorDefinition>;

class Exception : public std::exception {
 public:
  Exception(Severity::type severity, ServerErrorCodes::type code);
  Exception(Severity::type severity, ServerErrorCodes::type code,
            const std::vector<ErrorValue>& values);
  Exception(ServerErrorCodes::type code, const std::string& name, const std::string& value,
            Severity::type severity);
  ~Exception() override = default;

  // Each error as a line feed, four spaces and "[error LEVEL,CODE,name=value...]".
  // Rendered once at construction; the pointer stays valid for the object's life.
  const char* what() const noexcept override;

  const ErrorList& GetErrors() const { return errors; }

 private:
  void Render();

  ErrorList errors;
  std::string text;
};

// The text form of one error list (what() of an Exception holding it), the
// names and values as given.
std::string ErrorListText(const ErrorList& errors);

// The same for a log line: names and values through EscapeForLog (values
// shown up to kLoggedMessageBytes), so that they cannot start a line.
std::string LoggedErrorListText(const ErrorList& errors);

[[noreturn]] void ThrowNoSharedPointer(const char* file, int line, const std::string& target);

// Throws Exception(ERROR_, ERROR_NO_SHARED_POINTER) with "FileName", "Line" and,
// when not empty, "Target" when `pointer` is empty.
template <typename T>
void CheckNotNull(const std::shared_ptr<T>& pointer, const char* file, int line,
                  const std::string& target) {
  if (!pointer) ThrowNoSharedPointer(file, line, target);
}

}  // namespace ovra::moduleserverlib
