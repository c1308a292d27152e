// The module object as the host sees it through dlopen: the one exported
// symbol, the handler accessors in each state, the hooks, and exceptions
// thrown inside the library caught by type in this program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/handlers/brokermoduleinterfacehandlerbase.h"
#include "moduleserverlib/handlers/defaultnotificationregistrationinterfacehandler.h"
#include "moduleserverlib/handlers/defaultstatisticinterfacehandler.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "support/moduleloader.h"
#include "support/testcommunicator.h"
#include "support/wirehelpers.h"

namespace {

using ovra::moduleserverlib::Exception;
using ovra::moduleserverlib::ModuleBase;
using ovra::moduleserverlib::ModuleOptions;
using ovra::testing::ExpectMissingObject;
using ovra::testing::LoadBrokerModule;
using ovra::testing::MakeInfo;
using ovra::testing::MakeTestCommunicator;
using ovra::testing::TestCommunicator;

// GetInfo fills the result even for a name it does not hold, and the port is then 0. A 0 from here
// therefore reads as "not registered", which works as long as the tests register nonzero ports.
int32_t PortOf(BrokerModuleInterfaceIf& broker, const std::string& name) {
  ModuleConnectionInfo result;
  broker.GetInfo(result, name);
  return result.port;
}

// Options and the last argument are empty, so the module starts on its defaults. What varies
// between tests is the communicator, which one test builds without a logger to make this call
// throw.
void Initialize(ModuleBase& module, const TestCommunicator& test) {
  module.Initialize(test.communicator, std::make_shared<ModuleOptions>(), {});
}

// The broker serves none of the further services, typed or reserved.
void ExpectReservedAccessorsEmpty(ModuleBase& module) {
  EXPECT_EQ(module.GetRuntimeErrorInterfaceHandler(), nullptr);
  EXPECT_EQ(module.GetProgressInterfaceHandler(), nullptr);
  EXPECT_EQ(module.GetErrorInterfaceHandler(), nullptr);
  EXPECT_EQ(module.GetWatchdogResultInterfaceHandler(), nullptr);
#define OVRA_EXPECT_EMPTY(n) \
  EXPECT_EQ(module.GetReservedInterfaceHandler##n(), nullptr) << "reserved accessor " #n;
  // The list macro expands its argument once for each reserved number: ## pastes the number into
  // the accessor's name and # puts it in the failure text, so a failing line tells which accessor
  // returned a handler.
  OVRA_RESERVED_ACCESSORS(OVRA_EXPECT_EMPTY)
#undef OVRA_EXPECT_EMPTY
}

TEST(ModuleLibrary, ExportsGetModuleAndKeepsTheFrameworkPrivate) {
  void* library = ovra::testing::OpenModuleLibrary(BROKER_MODULE_PATH);
  // Found under its plain name, so the function must keep C linkage; a mangled name would make
  // this lookup return null.
  EXPECT_NE(dlsym(library, "GetModule"), nullptr);
  // A framework function and the broker's own class stay inside the library,
  // so each module library keeps its own module log and pool limit.
  EXPECT_EQ(dlsym(library, "_ZN4ovra15moduleserverlib9ModuleLog8InstanceEv"), nullptr);
  // dlsym also returns null for a name that exists nowhere, so these mangled strings must follow a
  // rename of the class, function or namespace to keep testing visibility.
  EXPECT_EQ(dlsym(library, "_ZTVN4ovra12brokermodule6ModuleE"), nullptr);
}

TEST(ModuleLibrary, EachGetModuleMakesAnIndependentModule) {
  auto first = LoadBrokerModule();
  auto second = LoadBrokerModule();
  // Both modules are alive here, so different addresses do mean two objects; after a release the
  // same address could come back.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->GetCommunicator(), nullptr);
}

// The framework's Exception thrown inside the library is caught by its type
// here, in the program that loaded it.
TEST(ModuleLibrary, ExceptionFromInsideTheLibraryIsCaughtByType) {
  TestCommunicator test = MakeTestCommunicator({.logger = false});
  auto module = LoadBrokerModule();
  // The catch clause is the real check. If the type information of the library and the program did
  // not match, the exception would pass the clause by and the test framework would report it as a
  // failure.
  try {
    Initialize(*module, test);
    FAIL() << "Initialize without a logger did not throw";
  } catch (const Exception& e) {
    ExpectMissingObject(e, 105);
    // The number in the text has to agree with the one passed to ExpectMissingObject above.
    EXPECT_NE(std::string(e.what()).find("Line=105"), std::string::npos);
  }
}

TEST(ModuleLibrary, BeforeInitializeOnlyTheBrokerAccessorGivesAHandler) {
  auto module = LoadBrokerModule();
  EXPECT_EQ(module->GetNotificationRegistrationInterfaceHandler(), nullptr);
  EXPECT_EQ(module->GetStatisticInterfaceHandler(), nullptr);
  EXPECT_EQ(module->GetWatchdogInterfaceHandler(), nullptr);
  ExpectReservedAccessorsEmpty(*module);

  // Its handler has no communicator to log through or to name a caller's
  // certificate; it still keeps what it is given, as without TLS.
  auto handler = module->GetBrokerModuleInterfaceHandler();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->GetInterfaceName(), "BrokerModuleInterface");
  BrokerModuleInterfaceIf& broker = *handler;
  EXPECT_NO_THROW(broker.Register(MakeInfo("alarms", "h", 1)));
  EXPECT_EQ(PortOf(*handler, "alarms"), 1);
  EXPECT_NO_THROW(broker.Unregister("alarms"));
  EXPECT_EQ(PortOf(*handler, "alarms"), 0);
}

TEST(ModuleLibrary, InitializedModuleServesTheDefaultsAndTheBroker) {
  TestCommunicator test = MakeTestCommunicator();
  auto module = LoadBrokerModule();
  Initialize(*module, test);
  EXPECT_EQ(module->GetCommunicator(), test.communicator);
  EXPECT_NE(module->GetNotificationRegistrationInterfaceHandler(), nullptr);
  EXPECT_NE(module->GetStatisticInterfaceHandler(), nullptr);
  EXPECT_NE(module->GetWatchdogInterfaceHandler(), nullptr);
  ExpectReservedAccessorsEmpty(*module);
}

// Each broker handler the module makes gets a registry of its own, empty.
TEST(ModuleLibrary, TwoBrokerHandlersNeverShareRecords) {
  TestCommunicator test = MakeTestCommunicator();
  auto module = LoadBrokerModule();
  Initialize(*module, test);
  auto first = module->GetBrokerModuleInterfaceHandler();
  auto second = module->GetBrokerModuleInterfaceHandler();
  ASSERT_NE(first, second);

  first->Register(MakeInfo("alarms", "h1", 1));
  EXPECT_EQ(PortOf(*second, "alarms"), 0);
  second->Register(MakeInfo("alarms", "h2", 2));
  EXPECT_EQ(PortOf(*first, "alarms"), 1);
  EXPECT_EQ(PortOf(*second, "alarms"), 2);
}

TEST(ModuleLibrary, HandlersOutliveTheModule) {
  TestCommunicator test = MakeTestCommunicator();
  auto module = LoadBrokerModule();
  Initialize(*module, test);
  auto broker = module->GetBrokerModuleInterfaceHandler();
  auto statistic = module->GetStatisticInterfaceHandler();
  broker->Register(MakeInfo("alarms", "h", 900));
  test.moduleLog->Take();

  module.reset();
  EXPECT_EQ(PortOf(*broker, "alarms"), 900);
  broker->Register(MakeInfo("later", "h", 901));
  EXPECT_EQ(PortOf(*broker, "later"), 901);
  EXPECT_EQ(test.moduleLog->Take(), std::vector<std::string>{"Registered [later:h:901]"});
  EXPECT_EQ(statistic->GetInterfaceName(), "StatisticInterface");
}

TEST(ModuleLibrary, HostHooksChangeNothing) {
  TestCommunicator test = MakeTestCommunicator();
  auto module = LoadBrokerModule();
  Initialize(*module, test);
  // These three accessors return the same handler on repeated calls, unlike the broker accessor,
  // which makes a new one. That is why the pointers can be compared after the hooks.
  const auto notification = module->GetNotificationRegistrationInterfaceHandler();
  const auto statistic = module->GetStatisticInterfaceHandler();
  const auto watchdog = module->GetWatchdogInterfaceHandler();
  auto hostObject = std::make_shared<int>(7);

  module->HostHook1(hostObject, 5);
  module->HostHook2();
  module->HostHook3(-1);

  // A copy kept by the first hook would make the count 2.
  EXPECT_EQ(hostObject.use_count(), 1);  // no reference kept
  EXPECT_EQ(module->GetCommunicator(), test.communicator);
  EXPECT_EQ(module->GetNotificationRegistrationInterfaceHandler(), notification);
  EXPECT_EQ(module->GetStatisticInterfaceHandler(), statistic);
  EXPECT_EQ(module->GetWatchdogInterfaceHandler(), watchdog);
  ExpectReservedAccessorsEmpty(*module);
}

}  // namespace
