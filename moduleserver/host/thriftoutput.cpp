#include "host/thriftoutput.h"

#include <thrift/TOutput.h>

#include <string>

namespace ovra::host {

namespace {

// Set once before any server thread exists and never changed afterwards, so
// the server threads read it without a lock.
std::shared_ptr<moduleserverlib::Logger>& RoutedLog() {
  static std::shared_ptr<moduleserverlib::Logger> log;
  return log;
}

void WriteToLog(const char* text) {
  RoutedLog()->Log(Severity::WARNING_, std::string("Thrift: ") + text);
}

}  // namespace

void RouteThriftOutput(std::shared_ptr<moduleserverlib::Logger> log) {
  RoutedLog() = std::move(log);
  apache::thrift::GlobalOutput.setOutputFunction(WriteToLog);
}

}  // namespace ovra::host
