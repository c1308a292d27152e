// A protected call must not let anything escape while it logs a caught
// failure. Every allocation fails from the moment the work throws until the
// call has returned, so that describing each kind of failure itself fails.
#include <gtest/gtest.h>
#include <thrift/Thrift.h>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/handlers/brokermoduleinterfacehandlerbase.h"
#include "support/allocation/failingallocation.h"
#include "support/testcommunicator.h"

namespace {

using ovra::moduleserverlib::Exception;
using ovra::testing::FailingAllocations;
using ovra::testing::MakeTestCommunicator;
using ovra::testing::TestCommunicator;

class ScriptedBroker : public ovra::moduleserverlib::BrokerModuleInterfaceHandlerBase {
 public:
  using BrokerModuleInterfaceHandlerBase::BrokerModuleInterfaceHandlerBase;

  void HandleRegister(const ModuleConnectionInfo&) override { work(); }
  void HandleUnregister(const std::string&) override { work(); }
  void HandleGetInfo(ModuleConnectionInfo&, const std::string&) override { work(); }

  std::function<void()> work = [] {};
};

TEST(ProtectedCallLogFailure, NothingEscapesWhenDescribingTheFailureFails) {
  TestCommunicator test = MakeTestCommunicator();
  ScriptedBroker handler(test.communicator);
  BrokerModuleInterfaceIf& broker = handler;
  const std::vector<std::pair<std::string, std::exception_ptr>> kinds = {
      {"Exception",
       std::make_exception_ptr(Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT))},
      {"Thrift exception", std::make_exception_ptr(apache::thrift::TException("t"))},
      {"standard exception", std::make_exception_ptr(std::runtime_error("abc"))},
      {"anything else", std::make_exception_ptr(42)},
  };
  for (const auto& [name, failure] : kinds) {
    SCOPED_TRACE(name);
    test.moduleLog->Take();
    // Rethrowing a stored exception allocates nothing through operator new.
    std::optional<FailingAllocations> failing;
    handler.work = [&failing, failure = failure] {
      failing.emplace(0, true);
      std::rethrow_exception(failure);
    };
    broker.Unregister("alarms");
    const int failed = failing->Failed();
    failing.reset();
    EXPECT_GT(failed, 0) << "the description did not need memory";

    // Logging works again once memory does.
    handler.work = [failure = failure] { std::rethrow_exception(failure); };
    broker.Unregister("alarms");
    EXPECT_EQ(test.moduleLog->Take().size(), 1u);
  }
}

}  // namespace
