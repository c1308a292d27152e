// A protected call must not let anything escape while it logs a caught
// failure. This program replaces operator new and delete to inject allocation
// failure from the moment the work throws until the call has returned, so
// that describing each kind of failure itself fails.
#include <gtest/gtest.h>
#include <thrift/Thrift.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>

#include "moduleserverlib/diagnostics/exception.h"
#include "moduleserverlib/handlers/brokermoduleinterfacehandlerbase.h"
#include "support/testcommunicator.h"

namespace {

thread_local bool failAllocations = false;
thread_local int failedAllocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (failAllocations) {
    ++failedAllocations;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// The compiler cannot see that the replaced operator new uses malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace {

using ovra::moduleserverlib::Exception;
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
    handler.work = [failure = failure] {
      failedAllocations = 0;
      failAllocations = true;
      std::rethrow_exception(failure);
    };
    broker.Unregister("alarms");
    failAllocations = false;
    EXPECT_GT(failedAllocations, 0) << "the description did not need memory";

    // Logging works again once memory does.
    handler.work = [failure = failure] { std::rethrow_exception(failure); };
    broker.Unregister("alarms");
    EXPECT_EQ(test.moduleLog->Take().size(), 1u);
  }
}

}  // namespace
