// Log rotation of a real moduleserver: the log file is renamed while clients
// register names, SIGHUP makes the host open a new file by the old path, and
// every registration line ends up in exactly one of the two files.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

constexpr int kClients = 4;
constexpr int kCallsPerClient = 2500;

std::string RegisteredLine(const std::string& name) {
  return "Registered [" + name + ":127.0.0.1:5000]";
}

// How often each registered record ("name:host:port") has its line in `log`.
std::map<std::string, int> RegisteredRecords(const std::string& log) {
  std::map<std::string, int> records;
  std::istringstream lines(log);
  const std::string marker = "Registered [";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(marker);
    if (at == std::string::npos || line.back() != ']') continue;
    const size_t start = at + marker.size();
    ++records[line.substr(start, line.size() - 1 - start)];
  }
  return records;
}

void Register(ServiceClient<BrokerModuleInterfaceClient>& broker, const std::string& name) {
  ModuleConnectionInfo info;
  info.name = name;
  info.host = "127.0.0.1";
  info.port = 5000;
  broker->Register(info);
}

// Clients that each register a bounded number of names; they remember every
// name whose Register was answered.
class RegisterLoad {
 public:
  explicit RegisterLoad(int port) {
    for (int c = 0; c < kClients; ++c) threads.emplace_back([this, port, c] { Run(port, c); });
  }

  ~RegisterLoad() { Join(); }

  void Join() {
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  std::vector<std::string> Acknowledged() {
    std::lock_guard<std::mutex> guard(lock);
    return acknowledged;
  }

 private:
  void Run(int port, int client) {
    try {
      ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface");
      for (int n = 0; n < kCallsPerClient; ++n) {
        const std::string name = "load" + std::to_string(client) + "_" + std::to_string(n);
        Register(broker, name);
        std::lock_guard<std::mutex> guard(lock);
        acknowledged.push_back(name);
      }
    } catch (const std::exception&) {
      // The host stopped serving; the test finds the calls missing.
    }
  }

  std::mutex lock;  // guards acknowledged
  std::vector<std::string> acknowledged;
  std::vector<std::thread> threads;
};

TEST(LogReopen, SighupUnderLoadMovesToANewFileWithoutLosingLines) {
  auto host = StartHost();
  const std::string rotated = host->LogPath() + ".1";
  std::vector<std::string> acknowledged;
  {
    RegisterLoad load(host->Port());
    // Rotated once the file holds lines of the load, so that both files get some.
    ASSERT_TRUE(host->WaitForLog("Registered [load"));
    std::filesystem::rename(host->LogPath(), rotated);
    host->GetProcess().Signal(SIGHUP);
    ASSERT_TRUE(host->WaitForLog("Reopened log file " + host->LogPath()))
        << ReadFile(rotated).substr(0, 2000) << host->GetProcess().Stderr();
    // Logged after the reopen, so it can only be in the new file.
    ServiceClient<BrokerModuleInterfaceClient> broker(host->Port(), "BrokerModuleInterface");
    Register(broker, "after_reopen");
    load.Join();
    acknowledged = load.Acknowledged();
  }
  ASSERT_EQ(acknowledged.size(), size_t{kClients * kCallsPerClient});
  ASSERT_EQ(host->Stop(), (ExitStatus{0, 0})) << host->GetProcess().Stderr();

  const std::string before = ReadFile(rotated);
  const std::string after = host->Log();
  std::map<std::string, int> old = RegisteredRecords(before);
  std::map<std::string, int> reopened = RegisteredRecords(after);
  for (const std::string& name : acknowledged) {
    const std::string record = name + ":127.0.0.1:5000";
    ASSERT_EQ(old[record] + reopened[record], 1) << name;
  }
  EXPECT_EQ(old["after_reopen:127.0.0.1:5000"], 0);
  EXPECT_EQ(reopened["after_reopen:127.0.0.1:5000"], 1);
  EXPECT_EQ(before.find("Reopened log file"), std::string::npos);
  // The old file got the start, the new one the stop; no line was cut off.
  EXPECT_NE(before.find("Starting BrokerModule"), std::string::npos);
  EXPECT_NE(before.find("Registered [load"), std::string::npos);
  EXPECT_NE(after.find(" BrokerModule stopped\n"), std::string::npos);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(before.back(), '\n');
  EXPECT_EQ(after.back(), '\n');
  EXPECT_EQ(host->GetProcess().Stderr(), "");
}

TEST(LogReopen, FailedReopenKeepsLoggingToTheOldFile) {
  const std::string directory = MakeTempDirectory();
  const std::string logs = directory + "/logs";
  std::filesystem::create_directory(logs);
  HostSettings settings;
  settings.arguments = {"--log-file", logs + "/host.log"};
  auto host = StartHost(settings);
  std::filesystem::rename(logs, directory + "/moved");
  host->GetProcess().Signal(SIGHUP);
  const std::string moved = directory + "/moved/host.log";
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(moved).find("Writing on to the old log file: cannot reopen log file " + logs +
                                "/host.log") != std::string::npos;
  })) << ReadFile(moved);
  ServiceClient<BrokerModuleInterfaceClient> broker(host->Port(), "BrokerModuleInterface");
  Register(broker, "after_failed_reopen");
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(moved).find(RegisteredLine("after_failed_reopen")) != std::string::npos;
  }));
  EXPECT_EQ(host->Stop(), (ExitStatus{0, 0})) << host->GetProcess().Stderr();
  std::filesystem::remove_all(directory);
}

TEST(LogReopen, SighupWithoutALogFileKeepsServingOnStandardOutput) {
  const int port = FreePort();
  Process host(BinaryPath("moduleserver"), {"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(host.WaitForPort(port)) << host.Stderr();
  host.Signal(SIGHUP);
  ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface");
  Register(broker, "after_sighup");
  EXPECT_TRUE(Eventually([&] {
    return host.Stdout().find(RegisteredLine("after_sighup")) != std::string::npos;
  })) << host.Stdout();
  EXPECT_TRUE(host.Running());
  host.Terminate();
  EXPECT_EQ(host.Wait(), (ExitStatus{0, 0})) << host.Stderr();
  EXPECT_EQ(host.Stdout().find("Reopened log file"), std::string::npos);
}

}  // namespace
}  // namespace ovra::testing
