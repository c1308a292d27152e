// Under the service manager the host's lines carry their syslog priority,
// "<N>" before each line (N the line's Severity), so that the journal can
// filter them by level: when standard output is the journal's stream
// (JOURNAL_STREAM names its device and inode), or with --log-format journal.
// Elsewhere the lines stay as they are.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "BrokerModuleInterface.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

// Sets JOURNAL_STREAM to the device and inode of the standard output the
// host is started with, as the service manager does.
const std::vector<std::string> kJournalStream = {
    "/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\" \"$@\""};

// One warning, one line at INFORMATION_ and a DEBUG_ record.
std::string LogSomeLines(HostProcess& host, bool toStandardOutput) {
  ServiceClient<BrokerModuleInterfaceClient> broker(host.Port(), "BrokerModuleInterface");
  ModuleConnectionInfo info;
  info.host = "h";
  info.port = 1;
  broker->Register(info);  // an empty name: a warning
  info.name = "alarms";
  broker->Register(info);
  const auto text = [&] { return toStandardOutput ? host.GetProcess().Stdout() : host.Log(); };
  EXPECT_EQ(host.Stop(), (ExitStatus{0, 0}));
  return text();
}

// The lines of `text` that hold `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

void ExpectPriorities(const std::string& log, bool journal) {
  const struct {
    std::string part;
    std::string priority;
  } expected[] = {
      {"Empty module name passed to Register (call ignored)", "<4>"},
      {"Serving ", "<6>"},
      {"Registered [alarms:h:1]", "<7>"},
  };
  for (const auto& line : expected) {
    const std::vector<std::string> found = LinesWith(log, line.part);
    ASSERT_EQ(found.size(), 1u) << line.part << "\n" << log;
    if (journal) {
      EXPECT_EQ(found[0].rfind(line.priority + "20", 0), 0u) << found[0];
    } else {
      EXPECT_EQ(found[0].rfind("20", 0), 0u) << found[0];
    }
  }
}

TEST(JournalFormat, StandardOutputThatIsTheJournalsStreamGetsPriorities) {
  HostSettings settings;
  settings.launcher = kJournalStream;
  settings.arguments = {"--log-file", ""};  // standard output
  auto host = StartHost(settings);
  const std::string log = LogSomeLines(*host, true);
  ExpectPriorities(log, true);
  // The port line is for whoever started the host, not a log line.
  EXPECT_EQ(LinesWith(log, "Listening on ")[0].rfind("Listening on ", 0), 0u) << log;
}

TEST(JournalFormat, AskedForItAFileGetsPrioritiesToo) {
  HostSettings settings;
  settings.arguments = {"--log-format", "journal"};
  auto host = StartHost(settings);
  ExpectPriorities(LogSomeLines(*host, false), true);
}

TEST(JournalFormat, ElsewhereLinesStayPlain) {
  const struct {
    std::string what;
    std::vector<std::string> launcher;
    std::vector<std::string> arguments;
  } cases[] = {
      {"the journal's stream, but the log goes to a file", kJournalStream, {}},
      {"asked for plain", kJournalStream, {"--log-format", "plain", "--log-file", ""}},
      {"no journal", {}, {"--log-file", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostSettings settings;
    settings.launcher = c.launcher;
    settings.arguments = c.arguments;
    auto host = StartHost(settings);
    ExpectPriorities(LogSomeLines(*host, c.arguments.size() > 0 && c.arguments.back().empty()),
                     false);
  }
}

}  // namespace
}  // namespace ovra::testing
