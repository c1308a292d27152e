// The host serves every typed handler a module hands out under the service
// name it carries, and names the reserved accessors that gave one.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/server/servedstack.h"
#include "moduleserver/handlers/errorinterfacehandlerbase.h"
#include "moduleserver/handlers/progressinterfacehandlerbase.h"
#include "moduleserver/handlers/runtimeerrorinterfacehandlerbase.h"
#include "moduleserver/handlers/watchdogresultinterfacehandlerbase.h"
#include "moduleserver/moduleoptions.h"
#include "support/testcommunicator.h"

namespace {

using namespace ovra::moduleserverlib;

// Hands BuildServedHandlers a module that returns something from its optional accessors, then
// checks the service names and the reserved accessor numbers in the result. The handler classes
// are stubs with empty bodies, because the test looks at what is served and makes no call on them.
// FullModule builds each stub from its own communicator, so the module has to be initialized
// before the handlers are collected. Typed handlers end up in the list of services, while the
// untyped reserved ones are reported by number.
class RuntimeErrors : public RuntimeErrorInterfaceHandlerBase {
 public:
  using RuntimeErrorInterfaceHandlerBase::RuntimeErrorInterfaceHandlerBase;
  // The request id is a mutable reference in this handler's calls, so an implementation could fill
  // it; this one leaves it untouched.
  void HandleSetDashboardError(RequestId&, const Caller&, const ChainId&, const std::string&,
                               const std::vector<ErrorDefinition>&) override {}
  void HandleSetProjectError(RequestId&, const Caller&, const ChainId&, const ProjectId&,
                             const std::vector<ErrorDefinition>&) override {}
  void HandleSetDeviceError(RequestId&, const Caller&, const ChainId&, const ServerId&,
                            const std::vector<ErrorDefinition>&) override {}
};

class Progress : public ProgressInterfaceHandlerBase {
 public:
  using ProgressInterfaceHandlerBase::ProgressInterfaceHandlerBase;
  void HandleSetProjectOperationProgress(RequestId&, const Caller&, const ChainId&,
                                         const ProjectId&,
                                         ProjectProgressOperation::type) override {}
  void HandleSetProjectState(RequestId&, const Caller&, const ChainId&, const ProjectId&,
                             ProjectState::type) override {}
  void HandleSetProjectMemInfo(RequestId&, const Caller&, const ChainId&, const ProjectId&,
                               const MemoryInfo&) override {}
  void HandleSetDeviceOperationProgress(RequestId&, const Caller&, const ChainId&, const ServerId&,
                                        ServerProgressOperation::type) override {}
  void HandleSetDeviceState(RequestId&, const Caller&, const ChainId&, const ServerId&,
                            ServerState::type) override {}
  void HandleSetDeviceProgressData(RequestId&, const Caller&, const ChainId&, const ServerId&,
                                   const ProgressData&) override {}
};

class Errors : public ErrorInterfaceHandlerBase {
 public:
  using ErrorInterfaceHandlerBase::ErrorInterfaceHandlerBase;
  // Unlike the two handlers above, this one takes the request id as const, and the signature must
  // match the base exactly or override does not compile.
  void HandleError(const RequestId&, const ChainId&, const std::vector<ErrorDefinition>&) override {
  }
};

class WatchdogResults : public WatchdogResultInterfaceHandlerBase {
 public:
  using WatchdogResultInterfaceHandlerBase::WatchdogResultInterfaceHandlerBase;
  void HandlePing(const RequestId&) override {}
};

// Serves the four further services and hands out something from reserved
// accessors 06 and 40, the first and the last.
class FullModule : public ModuleBase {
 public:
  // Makes a new handler at each call and keeps no reference to it, so the handler lives just as
  // long as the caller holds the pointer.
  std::shared_ptr<RuntimeErrorInterfaceHandlerBase> GetRuntimeErrorInterfaceHandler() override {
    return std::make_shared<RuntimeErrors>(GetCommunicator());
  }
  std::shared_ptr<ProgressInterfaceHandlerBase> GetProgressInterfaceHandler() override {
    return std::make_shared<Progress>(GetCommunicator());
  }
  std::shared_ptr<ErrorInterfaceHandlerBase> GetErrorInterfaceHandler() override {
    return std::make_shared<Errors>(GetCommunicator());
  }
  std::shared_ptr<WatchdogResultInterfaceHandlerBase> GetWatchdogResultInterfaceHandler() override {
    return std::make_shared<WatchdogResults>(GetCommunicator());
  }
  // A shared_ptr<void> carries no type that could name a service, so any non-null object will do.
  // The int is still deleted correctly, since the pointer remembers the deleter of the type it was
  // made with.
  std::shared_ptr<void> GetReservedInterfaceHandler06() override { return std::make_shared<int>(); }
  std::shared_ptr<void> GetReservedInterfaceHandler40() override { return std::make_shared<int>(); }
};

TEST(ServedHandlers, ServesTheFurtherServicesUnderTheirNamesAndNamesReservedOnes) {
  const auto test = ovra::testing::MakeTestCommunicator();
  FullModule module;
  // Must come before BuildServedHandlers: the accessors pass GetCommunicator() on to the handlers
  // at the moment they are called.
  module.Initialize(test.communicator, std::make_shared<ModuleOptions>(), {});

  const ovra::host::ServedHandlers served = ovra::host::BuildServedHandlers(module);

  // The vectors are compared element by element, so the order counts too. The first three names
  // come from accessors that FullModule does not override; the other four belong to its own
  // handlers.
  const std::vector<std::string> expected = {"NotificationRegistrationInterface",
                                             "StatisticInterface",
                                             "WatchdogInterface",
                                             "RuntimeErrorInterface",
                                             "ProgressInterface",
                                             "ErrorInterface",
                                             "WatchdogResultInterface"};
  EXPECT_EQ(served.services, expected);
  // Accessor 06 is reported as the integer 6, and the numbers are expected in ascending order. The
  // extra parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(served.unservedReserved, (std::vector<int>{6, 40}));
}

}  // namespace
