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

#include "BrokerAdminInterface.h"
#include "BrokerModuleInterface.h"
#include "StatisticInterface.h"
#include "WatchdogResultInterface.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/rawserver.h"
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
  // With no matching line the result is empty, which differs from any expected row, so the
  // comparison in the test fails and shows the difference.
  return {};
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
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
  // The port ends at the next blank. If no blank follows, find gives npos, the length becomes huge
  // and substr stops at the end of the text.
  return out.substr(start, out.find(' ', start) - start);
}

// A test server of `handler` alone, under the name `service`.
template <class Processor, class Handler>
std::unique_ptr<TestServer> ServeOnly(const std::string& service,
                                      std::shared_ptr<Handler> handler) {
  // A multiplexed processor picks the handler by the service name sent with the call, so `service`
  // must be the exact name brokerctl uses. Only this one name is registered here; calls to other
  // services find no processor.
  auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  processor->registerProcessor(service, std::make_shared<Processor>(std::move(handler)));
  return std::make_unique<TestServer>(processor);
}

// Google Test builds a new fixture for each test, so each starts its own host. Tests may therefore
// reuse names such as "alarms", and can expect exact record and call counts.
class BrokerctlTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use `host` without
  // checking it again. The wait also means that BrokerModule itself is already in the registry
  // when a test begins.
  void SetUp() override {
    host = StartHost();
    // The host registers itself once it serves; wait for that before asking.
    ASSERT_TRUE(host->WaitForLog("Registered BrokerModule at 127.0.0.1:")) << host->Log();
  }

  RunResult Ctl(std::vector<std::string> arguments) {
    return RunBrokerctl(host->Port(), std::move(arguments));
  }

  // Owned by the fixture: it lives through the whole test body, including the last look at its
  // log, and is destroyed with the fixture.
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
  // Exit status 1 means the request was valid but failed or found nothing; status 2, in the tests
  // below, means the command line itself was refused.
  EXPECT_EQ(gone.status, (ExitStatus{1, 0}));
  EXPECT_EQ(gone.err, "brokerctl: alarms: not registered\n");
  EXPECT_TRUE(gone.out.empty());
}

// Runs one command line per case on a shared host. The cases show three outcomes: 0 for a kept
// registration, with blanks around name and host trimmed; 1 when the broker ignores it because
// name or host is blank after trimming; 2 for a usage error. The port cases sit just outside the
// range 1 to 65535: 0 and 65536 are both refused.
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
      {{"register", "j", "h", "1", "--json"}, 2, "", "--json applies to info, list, stats and watch"},
      {{"list", "a", "b"}, 2, "", "usage: list [PREFIX] [--json]"},
      {{"watch", "a", "b"}, 2, "", "usage: watch [PREFIX] [--json] [--after REV]"},
      {{"watch", "--after", "x"}, 2, "", "--after wants a revision, not \"x\""},
      {{"watch", "--after", "-1"}, 2, "", "--after wants a revision, not \"-1\""},
      {{"watch", "--after"}, 2, "", "--after needs a value"},
      {{"list", "--after", "5"}, 2, "", "--after applies to watch"},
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
      // A failure takes exactly one line of standard error, whichever side refused the request.
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    }
  }
}

// A flag of another command is a mistake, not something to ignore: nothing
// is sent.
TEST_F(BrokerctlTest, AFlagThatDoesNotApplyToTheCommandIsAUsageError) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"info", "alarms", "--hostonly", "--timeout", "5", "--caller", "1.2.3.4:5"},
       "brokerctl: --hostonly applies to register (see --help)\n"},
      {{"register", "a", "h", "1", "--timeout", "5"}, "brokerctl: --timeout applies to ping"},
      {{"register", "a", "h", "1", "--wait"}, "brokerctl: --wait applies to ping"},
      {{"stats", "--caller", "1.2.3.4:5"}, "brokerctl: --caller applies to ping"},
      {{"unregister", "BrokerModule", "--json"},
       "brokerctl: --json applies to info, list, stats and watch"},
      {{"ping", "--hostonly"}, "brokerctl: --hostonly applies to register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    RunResult result = Ctl(c.arguments);
    EXPECT_EQ(result.status, (ExitStatus{2, 0})) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    // rfind with position 0 is a "starts with" test. The first case gives the whole line, the
    // others only its beginning. That first case has three misplaced flags, yet only --hostonly is
    // reported.
    EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  // These two look for traces of the refused commands: "a" was never registered, and BrokerModule
  // is still there although one case asked to unregister it.
  EXPECT_EQ(Ctl({"info", "a"}).status, (ExitStatus{1, 0}));
  EXPECT_EQ(Ctl({"info", "BrokerModule"}).status, (ExitStatus{0, 0}));
}

// The broker's address and the TLS files may come from the environment;
// a flag given wins over its variable.
TEST_F(BrokerctlTest, TheEnvironmentGivesTheBrokerAndFlagsWin) {
  const std::string here = "127.0.0.1:" + std::to_string(host->Port());
  const std::string nowhere = "127.0.0.1:" + std::to_string(FreePort());
  // Runs brokerctl with the leading VARIABLE=VALUE words as its environment.
  const auto withEnvironment = [](std::vector<std::string> words) {
    // The program path goes before the first word without "=", because env takes leading
    // assignments as variables and the next word as the program. {"BROKERCTL_BROKER=h", "info",
    // "x"} becomes BROKERCTL_BROKER=h, the path, info, x. Every variable must therefore come first
    // in the list.
    const auto command = std::find_if(words.begin(), words.end(), [](const std::string& word) {
      return word.find('=') == std::string::npos;
    });
    words.insert(command, BinaryPath("brokerctl"));
    return RunProgram("/usr/bin/env", words);
  };
  RunResult fromVariable = withEnvironment({"BROKERCTL_BROKER=" + here, "info", "BrokerModule"});
  EXPECT_EQ(fromVariable.status, (ExitStatus{0, 0})) << fromVariable.err;
  EXPECT_EQ(fromVariable.out, "BrokerModule at " + here + " (NORMAL_)\n");

  // The variable names a port where nothing listens, so success is possible only if the flag's
  // address was used. The next run leaves the flag out and must fail at that same address, which
  // shows that the variable really was in force.
  RunResult flagWins =
      withEnvironment({"BROKERCTL_BROKER=" + nowhere, "--broker", here, "info", "BrokerModule"});
  EXPECT_EQ(flagWins.status, (ExitStatus{0, 0})) << flagWins.err;

  RunResult variableUsed = withEnvironment({"BROKERCTL_BROKER=" + nowhere, "info", "BrokerModule"});
  EXPECT_EQ(variableUsed.status, (ExitStatus{1, 0}));
  EXPECT_EQ(variableUsed.err.rfind("brokerctl: call to " + nowhere + " failed", 0), 0u)
      << variableUsed.err;

  // "h" has no port. The message must name the variable and not --broker, since that is where the
  // bad value came from.
  RunResult badVariable = withEnvironment({"BROKERCTL_BROKER=h", "info", "BrokerModule"});
  EXPECT_EQ(badVariable.status, (ExitStatus{2, 0}));
  EXPECT_EQ(badVariable.err.rfind("brokerctl: BROKERCTL_BROKER wants HOST:PORT", 0), 0u)
      << badVariable.err;

  // The TLS variables are read like their flags: a key without a certificate
  // is refused before anything is sent.
  RunResult keyOnly = withEnvironment({"BROKERCTL_TLS_KEY=/k.pem", "--broker", here, "info", "x"});
  EXPECT_EQ(keyOnly.status, (ExitStatus{2, 0}));
  EXPECT_EQ(keyOnly.err.rfind("brokerctl: TLS options need --tls-cert", 0), 0u) << keyOnly.err;
  // With both names given the options are complete, so this is no longer a usage error: loading
  // the file fails and the status is 1, not 2. The certificate is the one reported, although a key
  // path is given as well.
  RunResult missingFile = withEnvironment(
      {"BROKERCTL_TLS_CERT=/nonexistent.pem", "BROKERCTL_TLS_KEY=/k.pem", "--broker", here,
       "info", "x"});
  EXPECT_EQ(missingFile.status, (ExitStatus{1, 0}));
  EXPECT_EQ(missingFile.err,
            "brokerctl: cannot load the TLS certificate /nonexistent.pem: No such file or "
            "directory\n");
}

TEST_F(BrokerctlTest, AnIgnoredRegistrationOverAnEarlierRecordFails) {
  // Registered with --hostonly so that the earlier record differs from the later attempts in host,
  // port and mode. The error text quoting oldhost:80 (HOSTONLY_) then shows that the old record
  // survived whole.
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
  // The bulk records are registered over one direct client instead of 1205 runs of brokerctl.
  // Their names run from bulk-10000 to bulk-11204, all of one length, so text order and number
  // order agree.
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
  // The leading line feed counts only lines that start with "bulk-", so a record lost or repeated
  // between two pages changes the count. The next check wants the header once for the whole list,
  // not once per page.
  EXPECT_EQ(Occurrences(table.out, "\nbulk-"), 1205u);
  EXPECT_EQ(Occurrences(table.out, "NAME"), 1u);

  RunResult filtered = Ctl({"list", "a"});
  ASSERT_EQ(filtered.status, (ExitStatus{0, 0})) << filtered.err;
  EXPECT_EQ(TableRow(filtered.out, "alarms"),
            (std::vector<std::string>{"alarms", "10.1.2.3", "900", "NORMAL_"}));
  // Two line feeds are the header and the alarms row; the prefix "a" shuts out db, BrokerModule
  // and the bulk records.
  EXPECT_EQ(Occurrences(filtered.out, "\n"), 2u) << filtered.out;

  RunResult listed = Ctl({"list", "--json"});
  ASSERT_EQ(listed.status, (ExitStatus{0, 0})) << listed.err;
  const nlohmann::json records = nlohmann::json::parse(listed.out);
  // 1205 bulk records plus alarms, db and BrokerModule make 1208.
  ASSERT_EQ(records.size(), 1205u + 3);  // with the broker itself
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.at("name"));
  // The order is by character value, so upper case comes first: BrokerModule stands before alarms.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A list without matches still prints a valid JSON document, an empty array, and not empty
  // output.
  EXPECT_EQ(nlohmann::json::parse(Ctl({"list", "zz", "--json"}).out), nlohmann::json::array());

  RunResult info = Ctl({"info", "db", "--json"});
  ASSERT_EQ(info.status, (ExitStatus{0, 0})) << info.err;
  // Compared as text, not parsed, because this also fixes the order of the keys and the absence of
  // blanks, which a comparison of parsed objects would not notice.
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
  // Polls until the sent count catches up. A failing stats run also ends the polling, so the
  // assertion after it reports that error at once instead of after the full wait. `stats` keeps
  // the last run for the checks below.
  Eventually([&] {
    stats = Ctl({"stats"});
    return stats.status != ExitStatus{0, 0} || TableRow(stats.out, "Ping") == counted;
  });
  ASSERT_EQ(stats.status, (ExitStatus{0, 0})) << stats.err;
  EXPECT_EQ(TableRow(stats.out, "method"),
            (std::vector<std::string>{"method", "received", "sent"})) << stats.out;
  EXPECT_EQ(TableRow(stats.out, "Ping"), counted) << stats.out;
  // The total stays at one call each way however often the loop above asked for statistics, so the
  // stats requests themselves are not counted.
  EXPECT_EQ(TableRow(stats.out, "total"), (std::vector<std::string>{"total", "1", "1"}))
      << stats.out;
  // The caller listed by the host must be the very address where brokerctl said it received the
  // answer, so the port is taken from the ping output.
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
      // The server calls this while the test thread may be reading in AwaitAnswer, hence the lock.
      // The inner block releases it before notify_all, so a woken waiter need not wait for it
      // again.
      std::lock_guard<std::mutex> guard(lock);
      received.push_back(request_id.id);
    }
    arrived.notify_all();
  }

  // The ids received once one has arrived, or after a generous bound.
  std::vector<std::string> AwaitAnswer() {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is checked before waiting, so an answer that came earlier is not missed, and
    // again after each wake-up, so a spurious one does not end the wait. On a time-out the list is
    // still empty and the caller's comparison fails.
    arrived.wait_for(guard, std::chrono::seconds(20), [&] { return !received.empty(); });
    return received;
  }

 private:
  std::mutex lock;  // guards received
  std::vector<std::string> received;
  std::condition_variable arrived;
};

TEST_F(BrokerctlTest, PingWithCallerSendsTheAnswerThereWithoutWaiting) {
  // The recorder is shared with the server, so the test can read what the server's handler
  // received. The server is up before the ping is sent, and lives to the end of the test, because
  // the answer may come after brokerctl has exited.
  auto recorder = std::make_shared<AnswerRecorder>();
  const auto caller =
      ServeOnly<WatchdogResultInterfaceProcessor>("WatchdogResultInterface", recorder);

  RunResult ping = Ctl({"ping", "--caller", "127.0.0.1:" + std::to_string(caller->Port())});
  ASSERT_EQ(ping.status, (ExitStatus{0, 0})) << ping.err;
  const std::string prefix = "request id: ";
  ASSERT_EQ(ping.out.rfind(prefix, 0), 0u) << ping.out;
  EXPECT_EQ(ping.out.find("answer received"), std::string::npos) << ping.out;
  // Cuts the id out between the 12-character prefix and the final line feed. For an output of 49
  // characters that is 49 - 12 - 1 = 36. The ids are then compared in full, so the answer must
  // carry the id that was printed, and exactly once.
  const std::string id = ping.out.substr(prefix.size(), ping.out.size() - prefix.size() - 1);
  EXPECT_EQ(recorder->AwaitAnswer(), std::vector<std::string>{id}) << host->Log();
}

// Covers caller ports outside 1 to 65535, a caller without a port, a time-out of zero and a
// surplus word. --wait and --timeout are refused together with --caller because the answer then
// goes elsewhere and brokerctl has nothing to wait for.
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

// A ping the module refuses prints no request id, only the failure.
TEST_F(BrokerctlTest, AFailedPingWithCallerPrintsOnlyTheFailure) {
  // 254 bytes is one more than the limit named in the error. brokerctl does not check the length
  // itself, so the call goes out and the module's refusal comes back: status 1, not the 2 of a
  // usage error.
  RunResult ping = Ctl({"ping", "--caller", std::string(254, 'h') + ":5"});
  EXPECT_EQ(ping.status, (ExitStatus{1, 0})) << ping.err;
  EXPECT_EQ(ping.out, "");
  EXPECT_EQ(ping.err, "brokerctl: call to 127.0.0.1:" + std::to_string(host->Port()) +
                         " failed: [error ERROR_(3),INVALID_PARAMETER(20),Caller=host empty or "
                         "longer than 253 bytes]\n");
}

TEST_F(BrokerctlTest, WaitIsStillAccepted) {
  // A ping without --caller waits anyway, so --wait must give the same answer line as leaving it
  // out.
  RunResult ping = Ctl({"ping", "--wait", "--timeout", "20"});
  ASSERT_EQ(ping.status, (ExitStatus{0, 0})) << ping.err;
  EXPECT_NE(ping.out.find("answer received at 127.0.0.1:"), std::string::npos) << ping.out;
}

TEST(BrokerctlWithoutBroker, FailsWithOneLineSayingWhatToCheck) {
  const int port = FreePort();
  RunResult result = RunBrokerctl(port, {"info", "alarms"});
  EXPECT_EQ(result.status, (ExitStatus{1, 0}));
  // Nothing listens on the port, so the connection is refused at once, and only this kind of
  // failure carries the hint about --broker.
  EXPECT_EQ(result.err, "brokerctl: call to 127.0.0.1:" + std::to_string(port) +
                            " failed: socket open() error: Connection refused (check --broker: "
                            "is a broker running there?)\n");
}

// A listener that takes the call and never answers.
TEST(BrokerctlWithoutBroker, ASilentPeerFailsAfterTheCallTimeOut) {
  // The connection succeeds here, so what ends the call is the limit on waiting for the answer.
  // The test therefore takes about five seconds.
  RawServer silent(RawServer::Silent);
  RunResult result = RunBrokerctl(silent.Port(), {"info", "alarms"});
  EXPECT_EQ(result.status, (ExitStatus{1, 0}));
  EXPECT_EQ(result.err, "brokerctl: call to 127.0.0.1:" + std::to_string(silent.Port()) +
                            " failed: no answer within 5 s\n");
}

// Statistics whose names and callers carry line feeds and terminal escapes.
class HostileStatistics : public StatisticInterfaceIf {
 public:
  void GetStatistics(ModuleStatistics& result) override {
    StatisticDetails detail;
    // A line feed could forge a table row of its own, and the sequence after it clears the screen
    // on many terminals. Only received counts are filled in, so the sent column must show 0.
    detail.name = "Ping\nforged 0 0\x1b[2J";
    detail.count = 3;
    result.received_details = {detail};
    result.received_calls = 3;
  }
  void GetCallerStatistics(ModuleCallerStatistics& result) override {
    CallerStatistics caller;
    // The carriage return would let later text overwrite the line, and the escape sequence sets
    // the window title on many terminals.
    caller.caller.host = "10.0.0.1\r\x1b]0;title\x07";
    caller.caller.port = 5;
    caller.count = 3;
    result.port = 1;
    result.callers = {caller};
  }
};

TEST(BrokerctlStats, PeerTextIsEscapedAndTheTableSaysWhatItCounts) {
  const auto module = ServeOnly<StatisticInterfaceProcessor>(
      "StatisticInterface", std::make_shared<HostileStatistics>());
  RunResult stats = RunBrokerctl(module->Port(), {"stats"});
  ASSERT_EQ(stats.status, (ExitStatus{0, 0})) << stats.err;
  // Column widths follow the escaped text, not the raw one: the escaped method name takes 23
  // characters, and two blanks after it put the next column at 25. Changing how a character is
  // escaped moves every row.
  EXPECT_EQ(stats.out,
            "calls that carry a caller (the host's /metrics counts every served call)\n"
            "\n"
            "method                   received  sent\n"
            "Ping\\nforged 0 0\\x1b[2J         3     0\n"
            "total                           3     0\n"
            "\n"
            "callers of the module at port 1\n"
            "caller                        calls\n"
            "10.0.0.1\\r\\x1b]0;title\\x07:5      3\n");
}

// Two pages of registrations with the health checks of some: a healthy
// record, one whose name is hostile and whose last checks failed, and on the
// second page one that is not checked.
class CheckedRegistrations : public BrokerAdminInterfaceIf {
 public:
  // Shared by the record, its health entry and the JSON check, which must all use the same raw
  // name.
  static constexpr const char* kHostile = "b\nforged\x1b[2J";

  void List(RegistrationPage& result, const std::string&, const std::string& after,
            int32_t) override {
    // An empty `after` asks for the first page, and any other value gets the second. Prefix and
    // limit are ignored. `more` is set on the first page only, so brokerctl must come back once
    // and then stop.
    if (after.empty()) {
      result.records = {Record("a", 1), Record(kHostile, 2)};
      // Health is keyed by record name, and a record without an entry counts as not checked, as
      // "c" does on the second page. The time is in milliseconds since 1970: 1798970730123 is
      // 2027-01-03T10:05:30.123Z, which the JSON check expects.
      result.health["a"] = Health(true, 0, 1798970730123);
      result.health[kHostile] = Health(false, 3, 0);
      result.more = true;
    } else {
      result.records = {Record("c", 3)};
    }
  }
  // The list command needs neither this nor Watch; the bodies are there only because the interface
  // requires them.
  void GetCounters(RegistryCounters&) override {}
  void Watch(WatchAnswer&, const std::string&, int64_t, int32_t) override {}

 private:
  static ModuleConnectionInfo Record(const std::string& name, int port) {
    ModuleConnectionInfo record;
    record.name = name;
    record.host = "10.0.0.1";
    record.port = port;
    return record;
  }
  static RecordHealth Health(bool healthy, int failures, int64_t checkedAtMs) {
    RecordHealth health;
    health.healthy = healthy;
    health.failures = failures;
    health.checked_at_ms = checkedAtMs;
    return health;
  }
};

TEST(BrokerctlList, ShowsTheHealthOfCheckedRecords) {
  const auto broker = ServeOnly<BrokerAdminInterfaceProcessor>(
      "BrokerAdminInterface", std::make_shared<CheckedRegistrations>());

  RunResult table = RunBrokerctl(broker->Port(), {"list"});
  ASSERT_EQ(table.status, (ExitStatus{0, 0})) << table.err;
  // Each page is laid out by itself: the 16-character escaped name widens the first page's
  // columns, while the row for "c" uses the narrow widths of its own page. The header comes once,
  // with the first page. The number in unhealthy(3) is the failure count, and "-" marks a record
  // that is not checked.
  EXPECT_EQ(table.out,
            "NAME              HOST      PORT  MODE     HEALTH\n"
            "a                 10.0.0.1     1  NORMAL_  healthy\n"
            "b\\nforged\\x1b[2J  10.0.0.1     2  NORMAL_  unhealthy(3)\n"
            "c  10.0.0.1  3  NORMAL_  -\n");

  RunResult listed = RunBrokerctl(broker->Port(), {"list", "--json"});
  ASSERT_EQ(listed.status, (ExitStatus{0, 0})) << listed.err;
  const nlohmann::json records = nlohmann::json::parse(listed.out);
  ASSERT_EQ(records.size(), 3u) << listed.out;
  EXPECT_EQ(records[0], nlohmann::json::parse(R"({"name":"a","host":"10.0.0.1","port":1,
      "mode":"NORMAL_","healthy":true,"failures":0,"checked_at":"2027-01-03T10:05:30.123Z"})"));
  // Parsing gives back the raw name: JSON output uses JSON's own escapes, not the table's, so a
  // reader gets the exact registered name.
  EXPECT_EQ(records[1].at("name"), CheckedRegistrations::kHostile);
  EXPECT_EQ(records[1].at("healthy"), false);
  EXPECT_EQ(records[1].at("failures"), 3);
  // A check time of 0 is printed as the start of 1970 and is not left out.
  EXPECT_EQ(records[1].at("checked_at"), "1970-01-01T00:00:00.000Z");
  // An unchecked record has no health keys at all, rather than null or false values.
  EXPECT_EQ(records[2], nlohmann::json::parse(
                            R"({"name":"c","host":"10.0.0.1","port":3,"mode":"NORMAL_"})"));
}

TEST(BrokerctlWithoutBroker, AListTriesEachAddressAndFailsAtTheLast) {
  const std::string first = "127.0.0.1:" + std::to_string(FreePort());
  const std::string last = "127.0.0.1:" + std::to_string(FreePort());
  RunResult result =
      RunProgram(BinaryPath("brokerctl"), {"--broker", first + "," + last, "info", "alarms"});
  EXPECT_EQ(result.status, (ExitStatus{1, 0}));
  // Standard error holds two lines: one says the first address did not answer and which comes
  // next, the other is the final failure at the last address. Only that last failure decides the
  // exit status.
  EXPECT_EQ(result.err.rfind("brokerctl: " + first + " did not answer (", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("); trying " + last + "\nbrokerctl: call to " + last + " failed: "),
            std::string::npos)
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;

  // One bad item spoils the whole list, even beside a well-formed address: an empty item at the
  // end or the start, or one without a port. All three are usage errors.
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
  std::istringstream lines(result.out);
  // Every help line must fit a terminal 80 columns wide, so a new option's text has to be wrapped
  // to pass.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

}  // namespace
}  // namespace ovra::testing
