// brokerctl against a real moduleserver serving the broker module.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <thrift/processor/TMultiplexedProcessor.h>

#include "BrokerModuleInterface.h"
#include "WatchdogResultInterface.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"
#include "support/testserver.h"

namespace ovra::testing {
namespace {

// The blank-separated words of the table line that starts with `first`.
std::vector<std::string> TableRow(const std::string& table, const std::string& first) {
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string word; words >> word;) row.push_back(word);
    if (!row.empty() && row[0] == first) return row;
  }
  return {};
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The port in brokerctl's "answer received at HOST:PORT after ..." line.
std::string CallerPort(const std::string& out) {
  const std::string marker = "answer received at 127.0.0.1:";
  const size_t at = out.find(marker);
  if (at == std::string::npos) return "?";
  const size_t start = at + marker.size();
  return out.substr(start, out.find(' ', start) - start);
}

class BrokerctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = StartHost();
    // The host registers itself once it serves; wait for that before asking.
    ASSERT_TRUE(host->WaitForLog("Registered BrokerModule at 127.0.0.1:")) << host->Log();
  }

  RunResult Ctl(std::vector<std::string> arguments) {
    return RunBrokerctl(host->Port(), std::move(arguments));
  }

  std::unique_ptr<HostProcess> host;
};

TEST_F(BrokerctlTest, RegisterInfoUnregister) {
  RunResult registered = Ctl({"register", "alarms", "10.1.2.3", "900"});
  ASSERT_EQ(registered.status, (ExitStatus{0, 0})) << registered.err;
  EXPECT_EQ(registered.out, "registered alarms at 10.1.2.3:900 (NORMAL_)\n");

  RunResult info = Ctl({"info", "alarms"});
  ASSERT_EQ(info.status, (ExitStatus{0, 0})) << info.err;
  EXPECT_EQ(info.out, "alarms at 10.1.2.3:900 (NORMAL_)\n");

  RunResult unregistered = Ctl({"unregister", "alarms"});
  ASSERT_EQ(unregistered.status, (ExitStatus{0, 0})) << unregistered.err;

  RunResult gone = Ctl({"info", "alarms"});
  EXPECT_EQ(gone.status, (ExitStatus{1, 0}));
  EXPECT_EQ(gone.err, "brokerctl: alarms: not registered\n");
  EXPECT_TRUE(gone.out.empty());
}

TEST_F(BrokerctlTest, RegistrationCases) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;    // exact standard output
    std::string error;  // expected in standard error
  };
  const std::vector<Case> cases = {
      {{"register", "db", "10.0.0.9", "7000", "--hostonly"}, 0,
       "registered db at 10.0.0.9:7000 (HOSTONLY_)\n", ""},
      {{"register", "  padded\t", " 10.0.0.8 ", "7001"}, 0,
       "registered padded at 10.0.0.8:7001 (NORMAL_)\n", ""},
      {{"register", " ", "10.0.0.8", "7001"}, 1, "", "ignored the registration"},
      {{"register", "nohost", "  ", "7001"}, 1, "", "ignored the registration"},
      {{"register", "badport", "h", "x"}, 2, "", "PORT must be a whole number from 1 to 65535"},
      {{"register", "noport", "h", "0"}, 2, "", "PORT must be a whole number from 1 to 65535"},
      {{"register", "wide", "h", "65536"}, 2, "", "PORT must be a whole number from 1 to 65535"},
      {{"register", "negative", "h", "-5"}, 2, "", "PORT must be a whole number from 1 to 65535"},
      {{"register", "short", "h"}, 2, "", "usage: register NAME HOST PORT"},
      {{"info"}, 2, "", "usage: info NAME"},
      {{"frobnicate"}, 2, "", "unknown command"},
      {{"register", "j", "h", "1", "--json"}, 2, "", "--json applies to info, list and stats"},
      {{"list", "a", "b"}, 2, "", "usage: list [PREFIX] [--json]"},
      {{"--frob", "stats"}, 2, "", "unknown option --frob"},
      {{}, 2, "", "no command given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    RunResult result = Ctl(c.arguments);
    EXPECT_EQ(result.status, (ExitStatus{c.exitCode, 0})) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    if (c.exitCode != 0) {
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    }
  }
}

TEST_F(BrokerctlTest, AnIgnoredRegistrationOverAnEarlierRecordFails) {
  RunResult first = Ctl({"register", "n", "oldhost", "80", "--hostonly"});
  ASSERT_EQ(first.status, (ExitStatus{0, 0})) << first.err;
  const std::vector<std::vector<std::string>> ignored = {
      {"register", "n", "", "81"},
      {"register", "n", " \t", "81"},
  };
  for (const std::vector<std::string>& arguments : ignored) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    RunResult result = Ctl(arguments);
    EXPECT_EQ(result.status, (ExitStatus{1, 0})) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(result.err,
              "brokerctl: the broker ignored the registration of \"n\"; it holds n at "
              "oldhost:80 (HOSTONLY_) (see its log)\n");
  }
  // A refused port is not sent at all.
  EXPECT_EQ(Ctl({"register", "n", "h", "0"}).status, (ExitStatus{2, 0}));
  RunResult kept = Ctl({"info", "n"});
  EXPECT_EQ(kept.out, "n at oldhost:80 (HOSTONLY_)\n");

  // A registration the broker keeps replaces the record and succeeds.
  RunResult replaced = Ctl({"register", " n ", "newhost", "81"});
  EXPECT_EQ(replaced.status, (ExitStatus{0, 0})) << replaced.err;
  EXPECT_EQ(replaced.out, "registered n at newhost:81 (NORMAL_)\n");
  // The log is written in order: once the last registration shows, so does
  // the warning of the ignored ones (one reason, so within a second the
  // throttle may fold the second into a later line).
  ASSERT_TRUE(host->WaitForLog("Registered [n:newhost:81]")) << host->Log();
  EXPECT_NE(host->Log().find("Empty module host passed to Register (call ignored)"),
            std::string::npos)
      << host->Log();
}

// list prints every registration (in pages from the broker) sorted by name,
// as a table or as JSON; info and stats print JSON on request.
TEST_F(BrokerctlTest, ListAndJsonForms) {
  ServiceClient<BrokerModuleInterfaceClient> broker(host->Port(), "BrokerModuleInterface");
  for (int i = 0; i < 1205; ++i) {
    ModuleConnectionInfo info;
    info.name = "bulk-" + std::to_string(10000 + i);
    info.host = "10.0.0.1";
    info.port = 900;
    broker->Register(info);
  }
  ASSERT_EQ(Ctl({"register", "alarms", "10.1.2.3", "900"}).status, (ExitStatus{0, 0}));
  ASSERT_EQ(Ctl({"register", "db", "10.0.0.9", "7000", "--hostonly"}).status, (ExitStatus{0, 0}));

  RunResult table = Ctl({"list"});
  ASSERT_EQ(table.status, (ExitStatus{0, 0})) << table.err;
  EXPECT_EQ(TableRow(table.out, "NAME"), (std::vector<std::string>{"NAME", "HOST", "PORT", "MODE"}));
  EXPECT_EQ(TableRow(table.out, "db"), (std::vector<std::string>{"db", "10.0.0.9", "7000", "HOSTONLY_"}));
  EXPECT_EQ(Occurrences(table.out, "\nbulk-"), 1205u);
  EXPECT_EQ(Occurrences(table.out, "NAME"), 1u);

  RunResult filtered = Ctl({"list", "a"});
  ASSERT_EQ(filtered.status, (ExitStatus{0, 0})) << filtered.err;
  EXPECT_EQ(TableRow(filtered.out, "alarms"),
            (std::vector<std::string>{"alarms", "10.1.2.3", "900", "NORMAL_"}));
  EXPECT_EQ(Occurrences(filtered.out, "\n"), 2u) << filtered.out;

  RunResult listed = Ctl({"list", "--json"});
  ASSERT_EQ(listed.status, (ExitStatus{0, 0})) << listed.err;
  const nlohmann::json records = nlohmann::json::parse(listed.out);
  ASSERT_EQ(records.size(), 1205u + 3);  // with the broker itself
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.at("name"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(nlohmann::json::parse(Ctl({"list", "zz", "--json"}).out), nlohmann::json::array());

  RunResult info = Ctl({"info", "db", "--json"});
  ASSERT_EQ(info.status, (ExitStatus{0, 0})) << info.err;
  EXPECT_EQ(info.out, "{\"name\":\"db\",\"host\":\"10.0.0.9\",\"port\":7000,\"mode\":\"HOSTONLY_\"}\n");
  EXPECT_EQ(Ctl({"info", "nobody", "--json"}).status, (ExitStatus{1, 0}));

  RunResult stats = Ctl({"stats", "--json"});
  ASSERT_EQ(stats.status, (ExitStatus{0, 0})) << stats.err;
  const nlohmann::json statistics = nlohmann::json::parse(stats.out);
  EXPECT_EQ(statistics.at("port"), host->Port());
  EXPECT_TRUE(statistics.at("received").is_object());
  EXPECT_TRUE(statistics.at("callers").is_array());
  EXPECT_GE(statistics.at("received_calls").get<int>(), 0);
}

TEST_F(BrokerctlTest, TheBrokerKnowsItself) {
  RunResult info = Ctl({"info", "BrokerModule"});
  ASSERT_EQ(info.status, (ExitStatus{0, 0})) << info.err;
  EXPECT_EQ(info.out,
            "BrokerModule at 127.0.0.1:" + std::to_string(host->Port()) + " (NORMAL_)\n");
}

TEST_F(BrokerctlTest, PingWaitsForTheAnswerAndStatsCountIt) {
  RunResult ping = Ctl({"ping"});
  ASSERT_EQ(ping.status, (ExitStatus{0, 0})) << ping.err << host->Log();
  ASSERT_EQ(ping.out.rfind("request id: ", 0), 0u) << ping.out;
  EXPECT_NE(ping.out.find("answer received at 127.0.0.1:"), std::string::npos) << ping.out;

  // The answer is counted as sent once its call has returned, which may be
  // just after brokerctl saw it.
  const std::vector<std::string> counted = {"Ping", "1", "1"};
  RunResult stats;
  Eventually([&] {
    stats = Ctl({"stats"});
    return stats.status != ExitStatus{0, 0} || TableRow(stats.out, "Ping") == counted;
  });
  ASSERT_EQ(stats.status, (ExitStatus{0, 0})) << stats.err;
  EXPECT_EQ(TableRow(stats.out, "method"),
            (std::vector<std::string>{"method", "received", "sent"})) << stats.out;
  EXPECT_EQ(TableRow(stats.out, "Ping"), counted) << stats.out;
  EXPECT_EQ(TableRow(stats.out, "total"), (std::vector<std::string>{"total", "1", "1"}))
      << stats.out;
  EXPECT_EQ(TableRow(stats.out, "127.0.0.1:" + CallerPort(ping.out)),
            (std::vector<std::string>{"127.0.0.1:" + CallerPort(ping.out), "1"}))
      << stats.out;
  EXPECT_NE(stats.out.find("callers of the module at port " + std::to_string(host->Port())),
            std::string::npos)
      << stats.out;
  // The answer reached its caller: the host reported no failure.
  EXPECT_EQ(host->Log().find("exception"), std::string::npos) << host->Log();
}

// Receives watchdog answers on a port of its own, as another caller would.
class AnswerRecorder : public WatchdogResultInterfaceIf {
 public:
  void Ping(const RequestId& request_id) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      received.push_back(request_id.id);
    }
    arrived.notify_all();
  }

  // The ids received once one has arrived, or after a generous bound.
  std::vector<std::string> AwaitAnswer() {
    std::unique_lock<std::mutex> guard(lock);
    arrived.wait_for(guard, std::chrono::seconds(20), [&] { return !received.empty(); });
    return received;
  }

 private:
  std::mutex lock;  // guards received
  std::vector<std::string> received;
  std::condition_variable arrived;
};

TEST_F(BrokerctlTest, PingWithCallerSendsTheAnswerThereWithoutWaiting) {
  auto recorder = std::make_shared<AnswerRecorder>();
  auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  processor->registerProcessor("WatchdogResultInterface",
                               std::make_shared<WatchdogResultInterfaceProcessor>(recorder));
  TestServer caller(processor);

  RunResult ping = Ctl({"ping", "--caller", "127.0.0.1:" + std::to_string(caller.Port())});
  ASSERT_EQ(ping.status, (ExitStatus{0, 0})) << ping.err;
  const std::string prefix = "request id: ";
  ASSERT_EQ(ping.out.rfind(prefix, 0), 0u) << ping.out;
  EXPECT_EQ(ping.out.find("answer received"), std::string::npos) << ping.out;
  const std::string id = ping.out.substr(prefix.size(), ping.out.size() - prefix.size() - 1);
  EXPECT_EQ(recorder->AwaitAnswer(), std::vector<std::string>{id}) << host->Log();
}

TEST_F(BrokerctlTest, PingCommandLineErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"ping", "--caller", "127.0.0.1:0"},
      {"ping", "--caller", "127.0.0.1:65536"},
      {"ping", "--caller", "127.0.0.1:-1"},
      {"ping", "--caller", "127.0.0.1"},
      {"ping", "--wait", "--caller", "127.0.0.1:9"},
      {"ping", "--timeout", "5", "--caller", "127.0.0.1:9"},
      {"ping", "--timeout", "0"},
      {"ping", "extra"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    RunResult result = Ctl(arguments);
    EXPECT_EQ(result.status, (ExitStatus{2, 0})) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  // Nothing was sent, so the host reported nothing.
  EXPECT_EQ(host->Log().find("exception"), std::string::npos) << host->Log();
}

TEST_F(BrokerctlTest, WaitIsStillAccepted) {
  RunResult ping = Ctl({"ping", "--wait", "--timeout", "20"});
  ASSERT_EQ(ping.status, (ExitStatus{0, 0})) << ping.err;
  EXPECT_NE(ping.out.find("answer received at 127.0.0.1:"), std::string::npos) << ping.out;
}

TEST(BrokerctlWithoutBroker, FailsWithOneLine) {
  RunResult result = RunBrokerctl(FreePort(), {"info", "alarms"});
  EXPECT_EQ(result.status, (ExitStatus{1, 0}));
  EXPECT_EQ(result.err.rfind("brokerctl: call to 127.0.0.1:", 0), 0u) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

TEST(BrokerctlWithoutBroker, AListTriesEachAddressAndFailsAtTheLast) {
  const std::string first = "127.0.0.1:" + std::to_string(FreePort());
  const std::string last = "127.0.0.1:" + std::to_string(FreePort());
  RunResult result =
      RunProgram(BinaryPath("brokerctl"), {"--broker", first + "," + last, "info", "alarms"});
  EXPECT_EQ(result.status, (ExitStatus{1, 0}));
  EXPECT_EQ(result.err.rfind("brokerctl: " + first + " did not answer (", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("); trying " + last + "\nbrokerctl: call to " + last + " failed: "),
            std::string::npos)
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;

  for (const std::string list : {"127.0.0.1:9,", ",127.0.0.1:9", "127.0.0.1:9,h"}) {
    SCOPED_TRACE(list);
    RunResult refused = RunProgram(BinaryPath("brokerctl"), {"--broker", list, "info", "a"});
    EXPECT_EQ(refused.status, (ExitStatus{2, 0})) << refused.err;
  }
}

TEST(BrokerctlHelp, PrintsUsage) {
  RunResult result = RunProgram(BinaryPath("brokerctl"), {"--help"});
  EXPECT_EQ(result.status, (ExitStatus{0, 0}));
  EXPECT_EQ(result.out.rfind("Usage: brokerctl", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("ping --caller HOST:PORT"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace ovra::testing
