// brokerctl watch against real moduleservers serving the broker module: the
// changes made while it watches, its JSON form, the re-listing when the
// broker no longer has the changes it needs, a broker restart, and the end
// on SIGINT or SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrokerAdminInterface.h"
#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

ModuleConnectionInfo Record(const std::string& name, int port) {
  ModuleConnectionInfo info;
  info.name = name;
  info.host = "10.0.0.1";
  info.port = port;
  return info;
}

// The complete lines of `text` (a line still being written is left out).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;
    lines.push_back(line);
  }
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines that start with `start`.
std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.rfind(start, 0) == 0) found.push_back(line);
  }
  return found;
}

// A broker host, with calls on its broker and admin services.
class Broker {
 public:
  explicit Broker(HostSettings settings = {}) : host(StartHost(std::move(settings))) {
    if (!host->WaitForLog("Registered BrokerModule at 127.0.0.1:")) {
      throw std::runtime_error("the broker did not register itself: " + host->Log());
    }
  }

  void Register(const std::string& name, int port) {
    ServiceClient<BrokerModuleInterfaceClient> broker(host->Port(), "BrokerModuleInterface");
    broker->Register(Record(name, port));
  }
  void Unregister(const std::string& name) {
    ServiceClient<BrokerModuleInterfaceClient> broker(host->Port(), "BrokerModuleInterface");
    broker->Unregister(name);
  }
  int64_t Revision() {
    ServiceClient<BrokerAdminInterfaceClient> admin(host->Port(), "BrokerAdminInterface");
    RegistrationPage page;
    admin->List(page, "", "", 1);
    return page.revision;
  }
  // True once `count` Watch calls wait at the broker.
  bool WaitForWatchers(int64_t count) {
    return Eventually([&] {
      ServiceClient<BrokerAdminInterfaceClient> admin(host->Port(), "BrokerAdminInterface");
      RegistryCounters counters;
      admin->GetCounters(counters);
      return counters.watchers == count;
    });
  }

  std::unique_ptr<HostProcess> host;
};

// brokerctl watch running against the broker at `port` (or the listed ones).
class Watcher {
 public:
  Watcher(int port, std::vector<std::string> arguments)
      : Watcher("127.0.0.1:" + std::to_string(port), std::move(arguments)) {}
  Watcher(const std::string& brokers, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--broker", brokers, "watch"});
    process = std::make_unique<Process>(BinaryPath("brokerctl"), arguments);
  }

  std::vector<std::string> Out() const { return Lines(process->Stdout()); }
  std::string Err() const { return process->Stderr(); }

  // True once the output holds a line for which `found` holds.
  template <class Found>
  bool WaitForOut(Found&& found) {
    return Eventually([&] { return found(Out()) || !process->Running(); }) && found(Out());
  }
  bool WaitForLine(const std::string& line) {
    return WaitForOut([&](const std::vector<std::string>& lines) { return Has(lines, line); });
  }

  std::unique_ptr<Process> process;
};

TEST(BrokerctlWatch, PrintsTheChangesUnderItsPrefixUntilInterrupted) {
  Broker broker;
  broker.Register("alarms-old", 1);
  Watcher watcher(broker.host->Port(), {"alarms"});
  ASSERT_TRUE(broker.WaitForWatchers(1)) << watcher.Err();

  const int64_t before = broker.Revision();
  broker.Register("alarms", 900);
  broker.Register("db", 7000);  // not under the prefix
  broker.Register("alarms", 901);
  broker.Unregister("alarms-old");
  broker.Register("alarms\nforged", 5);
  ASSERT_TRUE(watcher.WaitForLine("SET alarms\\nforged 10.0.0.1:5 NORMAL_ rev=" +
                                  std::to_string(before + 5)))
      << watcher.process->Stdout() << watcher.Err();
  EXPECT_EQ(watcher.Out(),
            (std::vector<std::string>{
                "SET alarms 10.0.0.1:900 NORMAL_ rev=" + std::to_string(before + 1),
                "SET alarms 10.0.0.1:901 NORMAL_ rev=" + std::to_string(before + 3),
                "REMOVED alarms-old rev=" + std::to_string(before + 4),
                "SET alarms\\nforged 10.0.0.1:5 NORMAL_ rev=" + std::to_string(before + 5),
            }));
  watcher.process->Signal(SIGINT);
  EXPECT_EQ(watcher.process->Wait(), (ExitStatus{0, 0}));
  EXPECT_EQ(watcher.Err(), "");
}

// --after REV prints the changes after REV, here made before brokerctl
// started; --json prints each as an object of its own line.
TEST(BrokerctlWatch, JsonFormFromARevision) {
  Broker broker;
  const int64_t before = broker.Revision();
  broker.Register("db", 7000);
  broker.Unregister("db");
  Watcher watcher(broker.host->Port(), {"--json", "--after", std::to_string(before)});
  ASSERT_TRUE(watcher.WaitForOut([](const auto& lines) { return lines.size() >= 2; }))
      << watcher.Err();
  broker.Register("cache", 6000);
  ASSERT_TRUE(watcher.WaitForOut([](const auto& lines) { return lines.size() >= 3; }))
      << watcher.Err();
  std::vector<nlohmann::json> objects;
  for (const std::string& line : watcher.Out()) objects.push_back(nlohmann::json::parse(line));
  EXPECT_EQ(objects, (std::vector<nlohmann::json>{
                         {{"name", "db"},
                          {"removed", false},
                          {"host", "10.0.0.1"},
                          {"port", 7000},
                          {"mode", "NORMAL_"},
                          {"revision", before + 1}},
                         {{"name", "db"},
                          {"removed", true},
                          {"host", nullptr},
                          {"port", nullptr},
                          {"mode", nullptr},
                          {"revision", before + 2}},
                         {{"name", "cache"},
                          {"removed", false},
                          {"host", "10.0.0.1"},
                          {"port", 6000},
                          {"mode", "NORMAL_"},
                          {"revision", before + 3}},
                     }));
  EXPECT_EQ(watcher.Out()[0],
            R"({"name":"db","removed":false,"host":"10.0.0.1","port":7000,"mode":"NORMAL_",)"
            R"("revision":)" +
                std::to_string(before + 1) + "}");
  watcher.process->Terminate();
  EXPECT_EQ(watcher.process->Wait(), (ExitStatus{0, 0}));
}

// A revision the broker no longer keeps (older than its first, here): the
// names are listed again and, since brokerctl knows nothing of the state
// at that revision, every listed record is printed.
TEST(BrokerctlWatch, AnOldRevisionListsEverythingAgain) {
  Broker broker;
  broker.Register("db", 7000);
  const int64_t listed = broker.Revision();
  Watcher watcher(broker.host->Port(), {"--after", "1"});
  ASSERT_TRUE(watcher.WaitForOut([](const auto& lines) { return lines.size() >= 3; }))
      << watcher.Err();
  const std::string at = " rev=" + std::to_string(listed);
  EXPECT_EQ(watcher.Out(), (std::vector<std::string>{
                               "RELISTED" + at,
                               "SET BrokerModule 127.0.0.1:" + std::to_string(broker.host->Port()) +
                                   " NORMAL_" + at,
                               "SET db 10.0.0.1:7000 NORMAL_" + at,
                           }));
}

// Many more changes than the broker keeps (watch_history=16) come while
// brokerctl is stopped in the middle of a watch: the broker answered that
// watch with the changes it had then, and the next one with a reset.
// brokerctl lists again and prints only what differs from what it had
// printed, so every change shows once (the unchanged record never), and
// watches on from the listing.
TEST(BrokerctlWatch, ARingOverflowListsAgainAndPrintsTheDifference) {
  HostSettings settings;
  settings.arguments = {"--option", "watch_history=16"};
  Broker broker(settings);
  broker.Register("keep", 1);
  broker.Register("gone", 2);
  broker.Register("moved", 3);
  Watcher watcher(broker.host->Port(), {});
  ASSERT_TRUE(broker.WaitForWatchers(1)) << watcher.Err();

  watcher.process->Signal(SIGSTOP);
  ASSERT_TRUE(Eventually([&] { return AllThreadsStopped(watcher.process->Pid()); }));
  broker.Unregister("gone");
  broker.Register("moved", 4);
  std::vector<std::string> expected = {"REMOVED gone", "SET moved 10.0.0.1:4 NORMAL_"};
  for (int i = 0; i < 60; ++i) {
    broker.Register("bulk-" + std::to_string(100 + i), 5);
    expected.push_back("SET bulk-" + std::to_string(100 + i) + " 10.0.0.1:5 NORMAL_");
  }
  const int64_t last = broker.Revision();
  watcher.process->Signal(SIGCONT);

  ASSERT_TRUE(watcher.WaitForOut([&](const auto& lines) { return lines.size() >= 63; }))
      << watcher.process->Stdout() << watcher.Err();
  const std::vector<std::string> lines = watcher.Out();
  const auto relisted =
      std::find(lines.begin(), lines.end(), "RELISTED rev=" + std::to_string(last));
  ASSERT_NE(relisted, lines.end()) << watcher.process->Stdout();
  std::vector<std::string> changes;  // without their revisions
  for (auto line = lines.begin(); line != lines.end(); ++line) {
    if (line == relisted) continue;
    const size_t revision = line->rfind(" rev=");
    changes.push_back(line->substr(0, revision));
    // The changes printed after the listing are at its revision.
    if (line > relisted) {
      EXPECT_EQ(line->substr(revision), " rev=" + std::to_string(last));
    }
  }
  std::sort(changes.begin(), changes.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(changes, expected) << watcher.process->Stdout();

  broker.Unregister("keep");
  EXPECT_TRUE(watcher.WaitForLine("REMOVED keep rev=" + std::to_string(last + 1)))
      << watcher.process->Stdout() << watcher.Err();
}

// The broker killed and a new one started on its port: brokerctl retries
// until it answers, is told to reset (the new broker's revisions start
// anew), and brings its view up to date: the record the old broker held is
// gone, the new one is there, and a Register at the new broker is printed.
TEST(BrokerctlWatch, OutlivesABrokerRestart) {
  HostSettings settings;
  settings.port = FreePort();
  auto broker = std::make_unique<Broker>(settings);
  Watcher watcher(settings.port, {});
  ASSERT_TRUE(broker->WaitForWatchers(1)) << watcher.Err();
  broker->Register("old", 1);
  ASSERT_TRUE(watcher.WaitForOut([](const auto& lines) {
    return !Starting(lines, "SET old").empty();
  })) << watcher.Err();

  broker->host->Kill();
  broker.reset();
  ASSERT_TRUE(Eventually([&] { return watcher.Err().find("did not answer") != std::string::npos; }))
      << watcher.Err();
  broker = std::make_unique<Broker>(settings);
  broker->Register("new", 2);

  ASSERT_TRUE(watcher.WaitForOut([](const auto& lines) {
    return !Starting(lines, "SET new").empty();
  })) << watcher.process->Stdout()
      << watcher.Err();
  const std::vector<std::string> lines = watcher.Out();
  ASSERT_EQ(Starting(lines, "RELISTED").size(), 1u) << watcher.process->Stdout();
  EXPECT_EQ(Starting(lines, "REMOVED old").size(), 1u) << watcher.process->Stdout();
  EXPECT_TRUE(Starting(lines, "SET new 10.0.0.1:2 NORMAL_ rev=").size() == 1u)
      << watcher.process->Stdout();
  EXPECT_NE(watcher.Err().find(
                "brokerctl: watching again at 127.0.0.1:" + std::to_string(settings.port) + "\n"),
            std::string::npos)
      << watcher.Err();
  watcher.process->Terminate();
  EXPECT_EQ(watcher.process->Wait(), (ExitStatus{0, 0}));
}

// A listed broker that does not answer is left for the next one, and said so.
TEST(BrokerctlWatch, MovesOnToTheNextListedBroker) {
  Broker broker;
  const std::string nowhere = "127.0.0.1:" + std::to_string(FreePort());
  const std::string here = "127.0.0.1:" + std::to_string(broker.host->Port());
  Watcher watcher(nowhere + "," + here, {});
  ASSERT_TRUE(broker.WaitForWatchers(1)) << watcher.Err();
  broker.Register("db", 7000);
  EXPECT_TRUE(watcher.WaitForOut([](const auto& lines) {
    return !Starting(lines, "SET db 10.0.0.1:7000 NORMAL_ rev=").empty();
  })) << watcher.process->Stdout()
      << watcher.Err();
  EXPECT_EQ(watcher.Err().rfind("brokerctl: " + nowhere +
                                    " did not answer (socket open() error: "
                                    "Connection refused (check --broker: is a broker running "
                                    "there?)); trying " +
                                    here + "\nbrokerctl: watching again at " + here + "\n",
                                0),
            0u)
      << watcher.Err();
}

// With max_watchers=1 and that one taken, the broker answers brokerctl's
// Watch with a problem: brokerctl says so and tries again after a pause, and
// once the slot is free it prints the changes it waited for.
TEST(BrokerctlWatch, AProblemIsToldAndTriedAgain) {
  HostSettings settings;
  settings.arguments = {"--option", "max_watchers=1"};
  Broker broker(settings);
  const int64_t start = broker.Revision();
  std::thread occupant([&] {
    try {
      ServiceClient<BrokerAdminInterfaceClient> admin(broker.host->Port(), "BrokerAdminInterface",
                                                      30000);
      WatchAnswer answer;
      admin->Watch(answer, "", start, 20000);
    } catch (const std::exception&) {
      // The watcher count below tells.
    }
  });
  const bool occupied = broker.WaitForWatchers(1);
  Watcher watcher(broker.host->Port(), {"--after", std::to_string(start)});
  const std::string told =
      "brokerctl: the broker at 127.0.0.1:" + std::to_string(broker.host->Port()) +
      " cannot watch: too many watchers (1) at this broker; trying again in ";
  const bool toldSo =
      occupied && Eventually([&] { return watcher.Err().find(told) != std::string::npos; });
  broker.Register("db", 7000);  // answers the occupant
  occupant.join();
  ASSERT_TRUE(occupied);
  ASSERT_TRUE(toldSo) << watcher.Err();
  EXPECT_TRUE(watcher.WaitForLine("SET db 10.0.0.1:7000 NORMAL_ rev=" + std::to_string(start + 1)))
      << watcher.process->Stdout() << watcher.Err();
}

}  // namespace
}  // namespace ovra::testing
