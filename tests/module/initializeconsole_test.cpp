// The console switch, in a process of its own: ModuleLog takes it from the
// first Initialize of a loaded library only. An option log_to_console with an
// empty value turns the echo on; later lines go to standard output too.
#include <gtest/gtest.h>

#include "support/moduleloader.h"
#include "support/testcommunicator.h"

namespace {

TEST(ModuleInitializeConsole, EmptyLogToConsoleTurnsTheEchoOn) {
  auto test = ovra::testing::MakeTestCommunicator({.ownName = "broker"});
  auto module = ovra::testing::LoadBrokerModule();
  auto options = std::make_shared<ovra::moduleserverlib::ModuleOptions>();
  options->SetOption("log_to_console", "");
  ::testing::internal::CaptureStdout();
  module->Initialize(test.communicator, options, {});
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.rfind("logging to console[", 0), 0u) << console;
  EXPECT_NE(console.find("] --log_to_console\n"), std::string::npos) << console;
  EXPECT_NE(console.find("] Initializing broker...\n"), std::string::npos) << console;
}

}  // namespace
