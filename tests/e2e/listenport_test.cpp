// moduleserver --listen 127.0.0.1:0: the host binds a free port and names it
// in one "Listening on HOST:PORT" line on standard output (whether the log
// goes there or to a file), in its "Serving ..." log line, and in its own
// registration when it is its own broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

// The port of the first "Listening on 127.0.0.1:PORT" line, or 0 before there is one.
int ListeningPort(const std::string& out) {
  static const std::regex line("(^|\n)Listening on 127\\.0\\.0\\.1:([0-9]+)\n");
  std::smatch match;
  return std::regex_search(out, match, line) ? std::stoi(match[2]) : 0;
}

// True when a line of `text` holds `part` and ends with `end`.
bool HasLine(const std::string& text, const std::string& part, const std::string& end) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const bool ends = line.size() >= end.size() && line.compare(line.size() - end.size(),
                                                                end.size(), end) == 0;
    if (ends && line.find(part) != std::string::npos) return true;
  }
  return false;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

struct LogCase {
  std::string name;
  bool logToFile;
};

void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }

class ListenOnPortZero : public ::testing::TestWithParam<LogCase> {};

TEST_P(ListenOnPortZero, NamesTheBoundPortOnceAndRegistersWithIt) {
  const std::string directory = MakeTempDirectory();
  const std::string logFile = directory + "/host.log";
  std::vector<std::string> arguments = {"--listen", "127.0.0.1:0"};
  if (GetParam().logToFile) arguments.insert(arguments.end(), {"--log-file", logFile});
  Process host(BinaryPath("moduleserver"), arguments);
  const auto log = [&] { return GetParam().logToFile ? ReadFile(logFile) : host.Stdout(); };

  int port = 0;
  ASSERT_TRUE(Eventually([&] {
    port = ListeningPort(host.Stdout());
    return port > 0 || !host.Running();
  }));
  ASSERT_GT(port, 0) << host.Stdout() << host.Stderr();
  EXPECT_TRUE(host.WaitForPort(port));
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(Eventually([&] { return HasLine(log(), " Serving ", " on " + address); })) << log();

  // No --broker: the host is its broker and registers itself with the bound port.
  ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface");
  ModuleConnectionInfo found;
  EXPECT_TRUE(Eventually([&] {
    broker->GetInfo(found, "BrokerModule");
    return found.port == port;
  })) << found.host << ":" << found.port;
  EXPECT_EQ(found.host, "127.0.0.1");

  host.Terminate();
  EXPECT_EQ(host.Wait(), (ExitStatus{0, 0})) << host.Stderr();
  EXPECT_EQ(Count(host.Stdout(), "Listening on "), 1u) << host.Stdout();
  EXPECT_TRUE(HasLine(log(), " Stopped serving ", " on " + address)) << log();
}

INSTANTIATE_TEST_SUITE_P(Logs, ListenOnPortZero,
                         ::testing::Values(LogCase{"LogToFile", true},
                                           LogCase{"LogToStandardOutput", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ovra::testing
