// Stopping a real moduleserver with SIGTERM or SIGINT while it is busy: it
// exits 0 and its log holds every line written before the stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thrift/TApplicationException.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BrokerModuleInterface.h"
#include "WatchdogInterface.h"
#include "WatchdogResultInterface.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/rawconnection.h"
#include "support/serviceclient.h"
#include "support/testserver.h"

namespace ovra::testing {
namespace {

class IgnoreAnswers : public WatchdogResultInterfaceIf {
 public:
  void Ping(const RequestId&) override {}
};

// Clients that register names and ping the host until it goes away; they
// remember every name whose Register was answered.
class Load {
 public:
  Load(int port, int callerPort) {
    for (int c = 0; c < 4; ++c) {
      threads.emplace_back([this, port, callerPort, c] { Run(port, callerPort, c); });
    }
  }

  ~Load() {
    stop = true;
    for (std::thread& thread : threads) thread.join();
  }

  // Waits (bounded) until `count` calls were answered.
  bool WaitForCalls(int count) {
    return Eventually([&] { return answered >= count; }, std::chrono::seconds(30));
  }

  std::vector<std::string> Acknowledged() {
    std::lock_guard<std::mutex> guard(lock);
    return acknowledged;
  }

 private:
  void Run(int port, int callerPort, int client) {
    try {
      ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface");
      ServiceClient<WatchdogInterfaceClient> watchdog(port, "WatchdogInterface");
      Caller caller;
      caller.host = "127.0.0.1";
      caller.port = callerPort;
      for (int n = 0; !stop && n < 100000; ++n) {
        ModuleConnectionInfo info;
        info.name = "load" + std::to_string(client) + "_" + std::to_string(n);
        info.host = "127.0.0.1";
        info.port = 5000;
        broker->Register(info);
        {
          std::lock_guard<std::mutex> guard(lock);
          acknowledged.push_back(info.name);
        }
        RequestId id;
        try {
          watchdog->Ping(id, caller);
        } catch (const apache::thrift::TApplicationException&) {
          // Refused by the answer rate limit: an answer all the same.
        }
        answered += 2;
      }
    } catch (const std::exception&) {
      // The host stopped serving.
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex lock;  // guards acknowledged
  std::vector<std::string> acknowledged;
  std::vector<std::thread> threads;
};

class HostStopTest : public ::testing::TestWithParam<int> {};

TEST_P(HostStopTest, UnderLoadExitsZeroWithTheLogFlushed) {
  auto answerProcessor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  answerProcessor->registerProcessor(
      "WatchdogResultInterface",
      std::make_shared<WatchdogResultInterfaceProcessor>(std::make_shared<IgnoreAnswers>()));
  TestServer answers(answerProcessor);
  auto host = StartHost();
  std::vector<std::string> acknowledged;
  {
    Load load(host->Port(), answers.Port());
    ASSERT_TRUE(load.WaitForCalls(400));
    host->GetProcess().Signal(GetParam());
    const std::optional<ExitStatus> status = host->GetProcess().Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the host did not stop";
    EXPECT_EQ(*status, (ExitStatus{0, 0})) << host->GetProcess().Stderr();
    acknowledged = load.Acknowledged();
  }
  const std::string log = host->Log();
  // The broker logs a registration before it answers, so every answered
  // Register has its line in the log.
  for (const std::string& name : acknowledged) {
    ASSERT_NE(log.find("Registered [" + name + ":127.0.0.1:5000]"), std::string::npos)
        << name << " is missing from the log";
  }
  // The host's last own line is there, and no line was cut off.
  EXPECT_NE(log.find(" BrokerModule stopped\n"), std::string::npos) << log.substr(log.size() / 2);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  EXPECT_NE(log.find("Unregistered [BrokerModule]"), std::string::npos);
  EXPECT_EQ(host->GetProcess().Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(HostStop, StalledConnectionsDoNotHoldTheStop) {
  auto host = StartHost();
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(StalledConnection(host->Port()));
  // One of them is certainly being served: a call behind them was answered.
  ServiceClient<BrokerModuleInterfaceClient> broker(host->Port(), "BrokerModuleInterface");
  ModuleConnectionInfo found;
  broker->GetInfo(found, "nobody");
  EXPECT_EQ(host->Stop(), (ExitStatus{0, 0})) << host->Log();
}

// A log that cannot be written is not a silent loss: the first failure is
// reported with its reason (once), the lost lines are counted, and the stop
// ends with status 3.
TEST(HostStop, ALogThatCannotBeWrittenIsReportedAndEndsWithStatus3) {
  HostSettings settings;
  settings.arguments = {"--log-file", "/dev/full"};
  auto host = StartHost(settings);
  EXPECT_EQ(host->Stop(), (ExitStatus{3, 0}));
  const std::string err = host->GetProcess().Stderr();
  const std::string reported =
      "moduleserver: cannot write the log to /dev/full: No space left on device\n";
  const size_t first = err.find(reported);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(reported, first + 1), std::string::npos) << "reported more than once: " << err;
  EXPECT_NE(err.find(" log lines could not be written\n"), std::string::npos) << err;
}

// A host whose standard output is a pipe that the test never reads, and
// whose standard error goes to a file.
class StalledOutputHost {
 public:
  explicit StalledOutputHost(int port) : errPath(directory + "/stderr") {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    unread = ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = BinaryPath("moduleserver");
    std::vector<std::string> arguments = {program, "--listen", "127.0.0.1:" + std::to_string(port),
                                          "--stop-timeout", "1000"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (failed != 0) throw std::runtime_error("cannot start moduleserver");
  }

  ~StalledOutputHost() {
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(unread);
    std::filesystem::remove_all(directory);
  }

  // SIGTERM, then the exit status; nothing when the host did not end within `limit`.
  std::optional<ExitStatus> Stop(std::chrono::milliseconds limit) {
    kill(pid, SIGTERM);
    int status = 0;
    Eventually([&] { return ended = waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return std::nullopt;
    return WIFEXITED(status) ? ExitStatus{WEXITSTATUS(status), 0}
                             : ExitStatus{-1, WTERMSIG(status)};
  }

  std::string Stderr() const { return ReadFile(errPath); }

 private:
  const std::string directory = MakeTempDirectory();
  const std::string errPath;
  int unread = -1;
  pid_t pid = -1;
  bool ended = false;
};

// An output that takes nothing does not hold the stop: the lines that could
// not be written are counted on standard error, and the status is 3.
TEST(HostStop, AStalledLogOutputEndsWithinTheStopTimeoutWithStatus3) {
  const int port = FreePort();
  StalledOutputHost host(port);
  ASSERT_TRUE(Eventually([&] { return LookUpAt(port, "BrokerModule").port == port; }));
  // Far more than the pipe holds: a "Registered" line each.
  ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface");
  ModuleConnectionInfo info;
  info.host = "127.0.0.1";
  info.port = 1;
  for (int i = 0; i < 4000; ++i) {
    info.name = "module-" + std::to_string(i) + std::string(100, 'x');
    broker->Register(info);
  }
  // Bounded far above the stop time-out: without the deadline the host
  // waits for the pipe for ever.
  EXPECT_EQ(host.Stop(std::chrono::seconds(15)), (ExitStatus{3, 0}));
  const std::string err = host.Stderr();
  EXPECT_NE(err.find("moduleserver: cannot write the log to standard output: "), std::string::npos)
      << err;
  EXPECT_NE(err.find(" log lines could not be written\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace ovra::testing
