#include "moduleserver/diagnostics/caughtexception.h"

#include "moduleserver/diagnostics/exceptionclass.h"
#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/modulelog.h"

namespace ovra::moduleserverlib {

// The pointers in the classification stay usable throughout, because the caller's catch block is
// still running. As the function is noexcept, an exception leaving it would end the process, hence
// the outer catch.
void LogCaughtException() noexcept {
  try {
    ModuleLog& log = ModuleLog::Instance();
    const ExceptionClass caught = ClassifyCurrentException();
    switch (caught.kind) {
      case ExceptionKind::kFramework:
        // Without a logger the framework exception is dropped silently.
        if (auto logger = log.GetLogger()) {
          logger->LogErrors(Severity::ERROR_, "zel exception", caught.framework->GetErrors());
        }
        return;
      case ExceptionKind::kThrift:
        log.Log(Severity::ERROR_,
                "thrift exception: " + EscapeForLog(caught.what, kLoggedMessageBytes));
        return;
      case ExceptionKind::kStandard:
        log.Log(Severity::ERROR_,
                "standard exception: " + EscapeForLog(caught.what, kLoggedMessageBytes));
        return;
      // A bare error list gets the general text; its entries are not written.
      case ExceptionKind::kErrorList:
      case ExceptionKind::kOther:
        log.Log(Severity::ERROR_, "general exception: no information available");
        return;
    }
  } catch (...) {
    // Nothing thrown while describing a failure may reach the caller.
  }
}

}  // namespace ovra::moduleserverlib
