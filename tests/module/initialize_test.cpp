// Initialize driven through the dlopen'ed broker module, which has its own
// module log (once per loaded library) and pool limit: the option and
// argument lines, the pool size line, the "Initializing" line last, the
// replaced handlers of a second call, and the failures that leave the call
// (missing logger, unconvertible pool size, empty communicator or options).
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "support/moduleloader.h"
#include "support/testcommunicator.h"

namespace {

using ovra::moduleserverlib::Exception;
using ovra::moduleserverlib::ModuleOptions;
using ovra::testing::LoadBrokerModule;
using ovra::testing::MakeTestCommunicator;
using ovra::testing::TestCommunicator;
using Lines = std::vector<std::string>;

// The records' texts after the "[thread] " part.
Lines Texts(const Lines& records) {
  Lines texts;
  for (const std::string& record : records) {
    // Cuts at the first "] ", so a later one stays in the text: "[12] a] b" gives "a] b".
    const size_t end = record.find("] ");
    EXPECT_TRUE(record.rfind("[", 0) == 0 && end != std::string::npos) << record;
    // Without the npos case, end + 2 would wrap around to 1 and silently drop the first character;
    // a malformed record is kept whole, next to the failure reported above.
    texts.push_back(end == std::string::npos ? record : record.substr(end + 2));
  }
  return texts;
}

TestCommunicator Communicator(ovra::testing::TestCommunicatorOptions options = {}) {
  // Overwrites any name the caller passed, because the expected lines contain "broker".
  options.ownName = "broker";
  return MakeTestCommunicator(options);
}

std::string ValueOf(const Exception& e, const std::string& name) {
  // at(0) throws when the exception carries no error, which fails the test instead of reading past
  // the end. The first value of that name wins.
  for (const auto& value : e.GetErrors().at(0).values) {
    if (value.name == name) return value.value;
  }
  // A visible marker, so that an absent value is not mistaken for an empty one.
  return "<none>";
}

struct InitializeCase {
  const char* name;
  std::map<std::string, std::string> options;
  Lines arguments;
  Lines logged;
};

TEST(ModuleInitialize, LogsPoolSizeOptionsArgumentsAndTheInitializingLineLast) {
  // An option with an empty value is logged without the equals sign, and the nouns follow the
  // count: "1 module option" but "2 module options". In the third case b is given before a, yet
  // --a=1 is logged first, while the arguments keep the order in which they were passed.
  const InitializeCase cases[] = {
      {"nothing", {}, {},
       {"pool_size: 5", "No module options", "No module arguments", "Initializing broker..."}},
      {"console option with an empty value", {{"log_to_console", ""}}, {"only"},
       {"pool_size: 5", "1 module option", "--log_to_console", "1 module argument", "only",
        "Initializing broker..."}},
      {"options sorted, arguments as passed", {{"b", "2"}, {"a", "1"}}, {"-x", "value with spaces"},
       {"pool_size: 5", "2 module options", "--a=1", "--b=2", "2 module arguments", "-x",
        "value with spaces", "Initializing broker..."}},
      {"pool size", {{"connection_pool_size", "7"}}, {},
       {"pool_size: 7", "1 module option", "--connection_pool_size=7", "No module arguments",
        "Initializing broker..."}},
  };
  for (const InitializeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestCommunicator test = Communicator();
    auto module = LoadBrokerModule();
    // Discards what was logged up to here, so that the comparison below sees the records of
    // Initialize alone.
    test.moduleLog->Take();
    module->Initialize(test.communicator, std::make_shared<ModuleOptions>(c.options), c.arguments);
    EXPECT_EQ(Texts(test.moduleLog->Take()), c.logged);
    EXPECT_EQ(module->GetCommunicator(), test.communicator);
  }
}

TEST(ModuleInitialize, SecondCallReplacesCommunicatorAndHandlersAndLogsAgain) {
  TestCommunicator first = Communicator(), second = Communicator();
  auto module = LoadBrokerModule();
  module->Initialize(first.communicator, std::make_shared<ModuleOptions>(), {});
  // Holding the first handlers keeps them alive through the second call. Otherwise a new handler
  // could be allocated at a freed address and compare equal to the old one.
  const auto watchdog = module->GetWatchdogInterfaceHandler();
  const auto statistic = module->GetStatisticInterfaceHandler();
  const auto notification = module->GetNotificationRegistrationInterfaceHandler();
  // Needed for the comparisons below to mean something: had these been null, any new handler would
  // differ from them.
  ASSERT_TRUE(watchdog && statistic && notification);
  first.moduleLog->Take();

  module->Initialize(second.communicator, std::make_shared<ModuleOptions>(), {"again"});
  EXPECT_EQ(module->GetCommunicator(), second.communicator);
  EXPECT_NE(module->GetWatchdogInterfaceHandler(), watchdog);
  EXPECT_NE(module->GetStatisticInterfaceHandler(), statistic);
  EXPECT_NE(module->GetNotificationRegistrationInterfaceHandler(), notification);
  // Read from the second communicator's log, which shows that the logger is replaced together with
  // the communicator.
  EXPECT_EQ(Texts(second.moduleLog->Take()).back(), "Initializing broker...");
}

TEST(ModuleInitialize, MissingLoggerFailsWithLine105BeforeAnythingIsLogged) {
  TestCommunicator test = Communicator({.logger = false});
  auto module = LoadBrokerModule();
  test.moduleLog->Take();
  try {
    module->Initialize(test.communicator, std::make_shared<ModuleOptions>(), {"a"});
    // Reached only if nothing was thrown; an exception of another type passes the catch below and
    // fails the test as well.
    FAIL() << "Initialize returned";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrors().at(0).error_message, ServerErrorCodes::ERROR_NO_SHARED_POINTER);
    // The values of an error are texts, so the line number is compared as a string.
    EXPECT_EQ(ValueOf(e, "Line"), "105");
  }
  EXPECT_TRUE(test.moduleLog->Take().empty());
  // The steps before stay done.
  EXPECT_EQ(module->GetCommunicator(), test.communicator);
  // The logger is needed only after the communicator is stored and the handlers are made, so this
  // failure leaves the module partly initialized, unlike the refusal of an empty pointer further
  // down.
  EXPECT_NE(module->GetWatchdogInterfaceHandler(), nullptr);
}

TEST(ModuleInitialize, UnconvertiblePoolSizeFailsBeforeTheOptionsAreLogged) {
  TestCommunicator test = Communicator();
  auto module = LoadBrokerModule();
  test.moduleLog->Take();
  const auto options =
      std::make_shared<ModuleOptions>(std::map<std::string, std::string>{{"connection_pool_size", "abc"}});
  try {
    module->Initialize(test.communicator, options, {});
    FAIL() << "Initialize returned";
  } catch (const std::invalid_argument& e) {
    // EXPECT_STREQ compares the characters, where EXPECT_EQ would compare two pointers.
    EXPECT_STREQ(e.what(), "invalid stol argument");
  }
  // On success the pool size line comes first, so an empty log shows that the conversion fails
  // ahead of even that line.
  EXPECT_TRUE(test.moduleLog->Take().empty());
}

TEST(ModuleInitialize, EmptyCommunicatorOrOptionsAreRefusedAndChangeNothing) {
  TestCommunicator test = Communicator();
  // Each case leaves one pointer empty and the other valid, so the Target value in the error must
  // name the right one.
  const struct {
    const char* target;
    std::shared_ptr<ovra::moduleserverlib::ModuleCommunicator> communicator;
    std::shared_ptr<ModuleOptions> options;
  } cases[] = {
      {"communicator", nullptr, std::make_shared<ModuleOptions>()},
      {"options", test.communicator, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A new module for each case, so that the null checks at the end cannot be affected by the
    // case before.
    auto module = LoadBrokerModule();
    test.moduleLog->Take();
    try {
      module->Initialize(c.communicator, c.options, {});
      FAIL() << "Initialize returned";
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetErrors().at(0).error_message, ServerErrorCodes::ERROR_NO_SHARED_POINTER);
      EXPECT_EQ(ValueOf(e, "Target"), c.target);
    }
    // In the options case the communicator was valid and still is not kept, so both pointers are
    // checked before the module stores either.
    EXPECT_EQ(module->GetCommunicator(), nullptr);
    EXPECT_EQ(module->GetWatchdogInterfaceHandler(), nullptr);
    EXPECT_TRUE(test.moduleLog->Take().empty());
  }
}

TEST(ModuleInitialize, MissingSubscriberListDoesNotDisturbInitialize) {
  // The notification handler is still created when the communicator has no subscriber list, so its
  // presence says nothing about the list.
  TestCommunicator test = Communicator({.subscribers = false});
  auto module = LoadBrokerModule();
  test.moduleLog->Take();
  module->Initialize(test.communicator, std::make_shared<ModuleOptions>(), {});
  EXPECT_EQ(Texts(test.moduleLog->Take()).back(), "Initializing broker...");
  EXPECT_NE(module->GetNotificationRegistrationInterfaceHandler(), nullptr);
}

}  // namespace
