#include "host/thriftoutput.h"

#include <thrift/TOutput.h>

#include <string>

#include "moduleserverlib/diagnostics/logescape.h"

namespace ovra::host {

namespace {

// Set once before any server thread exists and never changed afterwards, so
// the server threads read it without a lock.
std::shared_ptr<moduleserverlib::Logger>& RoutedLog() {
  static std::shared_ptr<moduleserverlib::Logger> log;
  return log;
}

void WriteToLog(const char* text) {
  // The library's diagnostics quote what peers sent (names, lengths).
  RoutedLog()->Log(Severity::WARNING_,
                   "Thrift: " + moduleserverlib::EscapeForLog(text, moduleserverlib::kLoggedMessageBytes));
}

}  // namespace

void RouteThriftOutput(std::shared_ptr<moduleserverlib::Logger> log) {
  RoutedLog() = std::move(log);
  apache::thrift::GlobalOutput.setOutputFunction(WriteToLog);
}

}  // namespace ovra::host
