#include "moduleserverlib/diagnostics/caughtexception.h"

#include <thrift/Thrift.h>

#include "moduleserverlib/diagnostics/exception.h"
#include "moduleserverlib/diagnostics/logescape.h"
#include "moduleserverlib/diagnostics/modulelog.h"

namespace ovra::moduleserverlib {

void LogCaughtException() noexcept {
  try {
    ModuleLog& log = ModuleLog::Instance();
    try {
      throw;
    } catch (const Exception& e) {
      if (auto logger = log.GetLogger()) {
        logger->LogErrors(Severity::ERROR_, "zel exception", e.GetErrors());
      }
    } catch (const apache::thrift::TException& e) {
      log.Log(Severity::ERROR_, "thrift exception: " + EscapeForLog(e.what(), kLoggedMessageBytes));
    } catch (const std::exception& e) {
      log.Log(Severity::ERROR_, "standard exception: " + EscapeForLog(e.what(), kLoggedMessageBytes));
    } catch (...) {
      log.Log(Severity::ERROR_, "general exception: no information available");
    }
  } catch (...) {
    // Nothing thrown while describing a failure may reach the caller.
  }
}

}  // namespace ovra::moduleserverlib
