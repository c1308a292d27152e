// A reporting call to a peer that never answers, with short socket
// time-outs from a timeout.conf beside the program. The settings are read
// once per process from the program's own directory, which all test
// programs share; so the program copies itself into a private directory
// with its own timeout.conf, runs the copy, and removes the directory.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "moduleserver/outbound/progressinterfaceclientbase.h"
#include "moduleserverlib/outbound/timeouts.h"
#include "moduleserver/wire/records.h"
#include "outbound/fakepeers.h"
#include "support/rawserver.h"

namespace ovra::moduleserverlib {
namespace {

constexpr uint32_t kShortMilliseconds = 300;
constexpr const char* kCopyMarker = "OVRA_REPORTING_TIMEOUT_COPY";

TEST(ReportingTimeout, APeerTooSlowOnBothAttemptsEndsInTheBareTimeoutList) {
  ASSERT_EQ(GetSocketRecvTimeout(), kShortMilliseconds);
  testing::BrokerFixture broker;
  testing::RawServer silent(&testing::RawServer::Silent);
  broker.broker->Register(testing::MakeInfo("Slow", "127.0.0.1", silent.Port()));
  auto statistics = std::make_shared<CallStatistics>();

  ProgressInterfaceClientBase client(broker.record,
                                     ModuleConnection(testing::MakeInfo("Slow", "", 0)), nullptr,
                                     statistics, std::make_shared<BrokerCache>());
  RequestId result;
  try {
    client.SetProjectOperationProgress(result, MakeCaller("10.0.0.5", 9090), ChainId(),
                                       ProjectId(), ProjectProgressOperation::OPENING_);
    FAIL() << "the report did not fail";
  } catch (const ErrorList& errors) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, Severity::ERROR_);
    EXPECT_EQ(errors[0].error_message, ServerErrorCodes::TIMEOUT);
    EXPECT_TRUE(errors[0].values.empty());
  }
  EXPECT_EQ(silent.Accepted(), 2);
  EXPECT_EQ(broker.broker->GetInfoCalls(), 2);
  EXPECT_EQ(statistics->GetSentCalls(), 0);
}

// Runs a copy of this program from a fresh directory holding timeout.conf;
// returns the copy's exit status.
int RunCopyWithShortTimeouts(char** argv) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "reportingtimeout.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path directory(pattern);
  const fs::path copy = directory / "reportingtimeout_test";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  const std::string value = std::to_string(kShortMilliseconds);
  std::ofstream(directory / "timeout.conf")
      << "socket_connect=" << value << "\nsocket_recv=" << value << "\nsocket_send=" << value
      << "\n";

  int status = 2;
  const pid_t child = fork();
  if (child == 0) {
    setenv(kCopyMarker, "1", 1);
    execv(copy.c_str(), argv);
    _exit(127);
  }
  if (child > 0 && waitpid(child, &status, 0) == child) {
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  }
  fs::remove_all(directory);
  return status;
}

}  // namespace
}  // namespace ovra::moduleserverlib

int main(int argc, char** argv) {
  if (std::getenv(ovra::moduleserverlib::kCopyMarker) == nullptr) {
    return ovra::moduleserverlib::RunCopyWithShortTimeouts(argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
