// The broker service as a host serves it: the built libBrokerModule.so loaded
// with dlopen, initialised with a test communicator, driven through the
// generated BrokerModuleInterfaceIf.
#include <gtest/gtest.h>

#include <climits>
#include <locale>
#include <map>
#include <stdexcept>
#include <thread>

#include "broker/brokermoduleinterfacehandler.h"
#include "broker/memory/moduleregister.h"
#include "moduleserver/handlers/brokermoduleinterfacehandlerbase.h"
#include "support/moduleloader.h"
#include "support/testcommunicator.h"
#include "support/manualclock.h"

namespace {

using ovra::moduleserverlib::ModuleBase;
using ovra::moduleserverlib::ModuleOptions;
using ovra::testing::CapturedLog;
using ovra::testing::MakeTestCommunicator;
using ovra::testing::TestCommunicator;
using Records = std::vector<std::string>;

// The tests compare these texts with whole log lines, so any change of wording in the handler has
// to be repeated here.
const std::string kEmptyName = "Empty module name passed to Register (call ignored)";
const std::string kEmptyHost = "Empty module host passed to Register (call ignored)";
const std::string kZeroPort = "Zero module port passed to Register (call ignored)";
const std::string kEmptyUnregister = "Empty module name passed to Unregister (call ignored)";
const std::string kEmptyGetInfo = "Empty module name passed to GetInfo (call ignored)";

// The generated setters also raise the `__isset` flags, which plain assignment would leave down.
// The record then looks like one whose fields a client has filled in.
ModuleConnectionInfo Info(const std::string& name, const std::string& host, int32_t port,
                          NetworkMode::type mode = NetworkMode::NORMAL_) {
  ModuleConnectionInfo info;
  info.__set_name(name);
  info.__set_host(host);
  info.__set_port(port);
  info.__set_mode(mode);
  return info;
}

// A result record that no lookup produces, to see whether a call wrote it.
ModuleConnectionInfo Sentinel() {
  return Info("sentinel", "sentinel-host", 4242, NetworkMode::HOSTONLY_);
}

// Every test loads and initialises a module of its own, so no records or log lines carry over.
// Calls go through Broker() and Lookup(), and Log() hands over the lines written since it was last
// asked.
class BrokerHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module = ovra::testing::LoadBrokerModule();
    module->Initialize(test.communicator, std::make_shared<ModuleOptions>(), {});
    handler = module->GetBrokerModuleInterfaceHandler();
    // A fatal assertion in SetUp keeps the test body from running, so Broker() cannot dereference
    // a null handler.
    ASSERT_NE(handler, nullptr);
    // Drops whatever was logged during initialisation, because the tests compare the exact list of
    // lines.
    test.moduleLog->Take();
  }

  BrokerModuleInterfaceIf& Broker() { return *handler; }

  ModuleConnectionInfo Lookup(const std::string& name) {
    // Starting from the sentinel shows who wrote the result: a default record coming back means
    // GetInfo filled it in, while an untouched sentinel means it wrote nothing.
    ModuleConnectionInfo result = Sentinel();
    Broker().GetInfo(result, name);
    return result;
  }

  Records Log() { return test.moduleLog->Take(); }

  // A handler of the same class whose warnings are never throttled, for the
  // tests that repeat one bad call.
  void UseUnthrottledHandler() {
    // The new handler has an empty register of its own, so call this before registering anything
    // the test wants to find. The stepping clock is what keeps its warnings from being throttled.
    handler = std::make_shared<ovra::brokermodule::BrokerModuleInterfaceHandler>(
        test.communicator, std::make_shared<ovra::brokermodule::ModuleRegister>(),
        ovra::testing::SteppingClock());
  }

  // Members are destroyed in reverse order: first the handler, then the module it came from, and
  // last the communicator and log both were given. Keep them declared in this order.
  TestCommunicator test = MakeTestCommunicator();
  std::unique_ptr<ModuleBase> module;
  std::shared_ptr<ovra::moduleserverlib::BrokerModuleInterfaceHandlerBase> handler;
};

TEST_F(BrokerHandlerTest, TrimsNameAndHostAndFindsByTrimmedName) {
  Broker().Register(Info("  alarms\t", " 10.1.2.3 ", 900));
  EXPECT_EQ(Log(), Records{"Registered [alarms:10.1.2.3:900]"});

  const ModuleConnectionInfo found = Lookup("alarms ");
  EXPECT_EQ(found.name, "alarms");
  EXPECT_EQ(found.host, "10.1.2.3");
  EXPECT_EQ(found.port, 900);
  // A successful lookup leaves no line, so this also shows that the earlier Log() call had drained
  // the registration.
  EXPECT_EQ(Log(), Records{});
}

TEST_F(BrokerHandlerTest, WhiteSpaceInsideANameIsKept) {
  // Between them the two arguments have all six standard white space characters at their edges,
  // and only the edges are cut: the space inside "my module" and "host a" is part of the value.
  Broker().Register(Info("\r\n\v\fmy module\f", "\thost a\n", 1));
  EXPECT_EQ(Lookup("my module").host, "host a");
  EXPECT_EQ(Lookup("mymodule"), ModuleConnectionInfo());
}

// A character classification that also counts '_' as space.
class UnderscoreIsSpace : public std::ctype<char> {
 public:
  // The base class keeps only a pointer to the table and, without its delete flag, does not free
  // it. Table() has to be static because it runs before the base is constructed.
  UnderscoreIsSpace() : std::ctype<char>(Table()) {}

 private:
  static const mask* Table() {
    // Static, so the table is built once and stays in place for as long as a locale may still
    // point to it.
    static const std::vector<mask> table = [] {
      std::vector<mask> made(classic_table(), classic_table() + table_size);
      // Adds the space class to those the character already has, so '_' still counts as
      // punctuation too.
      made[static_cast<unsigned char>('_')] |= space;
      return made;
    }();
    return table.data();
  }
};

// What counts as white space is the process's global locale at the time of
// the call, inside the loaded library as well.
TEST_F(BrokerHandlerTest, TrimmingFollowsTheGlobalLocale) {
  // Under the initial locale underscores are ordinary characters, so this record is kept under the
  // name "__alarms_" and cannot be confused with the "alarms" of the next step.
  Broker().Register(Info("__alarms_", "_h", 1));
  EXPECT_EQ(Lookup("__alarms_").host, "_h");

  // The new locale takes ownership of the facet, so nothing here deletes it. The old global locale
  // is kept so that it can be put back.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new UnderscoreIsSpace));
  Broker().Register(Info("__alarms_", "_h_", 2));
  const ModuleConnectionInfo found = Lookup("alarms");
  Broker().Unregister("_");
  // Put back before the checks, so the comparisons and the later tests run under the usual rules.
  // The results to check were copied out beforehand.
  std::locale::global(previous);

  EXPECT_EQ(found.host, "h");
  EXPECT_EQ(found.port, 2);
  // With '_' as white space the name "_" trims to nothing, hence the warning for an empty name.
  // The lines before it belong to the two registrations.
  EXPECT_EQ(Log().back(), kEmptyUnregister);
}

TEST_F(BrokerHandlerTest, SecondRegisterReplacesTheWholeRecord) {
  // The test expects two replacement lines close together, and throttling would hold back the
  // second.
  UseUnthrottledHandler();
  Broker().Register(Info("alarms", "10.1.2.3", 900, NetworkMode::HOSTONLY_));
  // The first record had HOSTONLY_ and this one does not set a mode. A merge of the two would keep
  // HOSTONLY_, so finding NORMAL_ proves that the whole record was exchanged.
  ModuleConnectionInfo second;
  second.__set_name("alarms");
  second.__set_host("10.9.9.9");
  second.__set_port(901);  // mode left at its default
  Broker().Register(second);

  const ModuleConnectionInfo found = Lookup("alarms");
  EXPECT_EQ(found.host, "10.9.9.9");
  EXPECT_EQ(found.port, 901);
  EXPECT_EQ(found.mode, NetworkMode::NORMAL_);
  EXPECT_EQ(Log(), (Records{"Registered [alarms:10.1.2.3:900]",
                            "Replaced [alarms:10.1.2.3:900] by [alarms:10.9.9.9:901]",
                            "Registered [alarms:10.9.9.9:901]"}));

  // The same address again (a renewal, another mode) replaces nothing.
  Broker().Register(Info(" alarms", "10.9.9.9 ", 901, NetworkMode::HOSTONLY_));
  // The new mode is stored although no replacement is logged: only host and port decide whether
  // the address changed, and both are compared after trimming.
  EXPECT_EQ(Lookup("alarms").mode, NetworkMode::HOSTONLY_);
  EXPECT_EQ(Log(), Records{"Registered [alarms:10.9.9.9:901]"});
  // Another port of the same host is another address.
  Broker().Register(Info("alarms", "10.9.9.9", 902));
  EXPECT_EQ(Log(), (Records{"Replaced [alarms:10.9.9.9:901] by [alarms:10.9.9.9:902]",
                            "Registered [alarms:10.9.9.9:902]"}));
}

TEST_F(BrokerHandlerTest, UnknownNameGivesTheDefaultRecord) {
  const ModuleConnectionInfo found = Lookup("nobody");
  EXPECT_EQ(found.name, "");
  EXPECT_EQ(found.host, "");
  EXPECT_EQ(found.port, 0);
  EXPECT_EQ(found.mode, NetworkMode::NORMAL_);
  // The flags tell a default record from one filled with empty values. The mode flag is up even
  // here because the generated code raises it for a field with a declared default.
  EXPECT_FALSE(found.__isset.name);
  EXPECT_FALSE(found.__isset.host);
  EXPECT_FALSE(found.__isset.port);
  EXPECT_TRUE(found.__isset.mode);
  EXPECT_EQ(Log(), Records{});
}

TEST_F(BrokerHandlerTest, BlankNamesAreIgnoredByAllThreeOperations) {
  UseUnthrottledHandler();
  Broker().Register(Info("alarms", "10.1.2.3", 900));
  Log();
  for (const std::string blank : {"", " ", "\t", " \t\r\n\v\f "}) {
    SCOPED_TRACE("name \"" + blank + "\"");
    // Host and port are valid here, so the blank name is the only reason to complain and exactly
    // one line is expected.
    Broker().Register(Info(blank, "10.0.0.1", 1));
    EXPECT_EQ(Log(), Records{kEmptyName});

    Broker().Unregister(blank);
    EXPECT_EQ(Log(), Records{kEmptyUnregister});

    ModuleConnectionInfo result = Sentinel();
    Broker().GetInfo(result, blank);
    // A blank name leaves the caller's record as it was, whereas an unknown name overwrites it
    // with a default record. Callers cannot rely on the result being cleared.
    EXPECT_EQ(result, Sentinel());
    EXPECT_EQ(Log(), Records{kEmptyGetInfo});
  }
  EXPECT_EQ(Lookup("alarms").port, 900);
}

TEST_F(BrokerHandlerTest, PortsOfZeroOrLessAreRefusedAndThereIsNoUpperBound) {
  UseUnthrottledHandler();
  struct Case {
    int32_t port;
    bool stored;
  };
  // Only the sign matters: 0, -1 and INT32_MIN are turned away with the same "Zero module port"
  // text, while 65536 and INT32_MAX are stored unchanged although they lie beyond the TCP range.
  for (const Case& c : {Case{0, false}, Case{-1, false}, Case{INT32_MIN, false}, Case{1, true},
                        Case{65535, true}, Case{65536, true}, Case{INT32_MAX, true}}) {
    SCOPED_TRACE("port " + std::to_string(c.port));
    // A name of its own for each port, such as "m-1" or "m65536", keeps a record stored by one
    // case from answering the lookup of another.
    const std::string name = "m" + std::to_string(c.port);
    Broker().Register(Info(name, "h", c.port));
    if (c.stored) {
      EXPECT_EQ(Log(), Records{"Registered [" + name + ":h:" + std::to_string(c.port) + "]"});
      EXPECT_EQ(Lookup(name).port, c.port);
    } else {
      EXPECT_EQ(Log(), Records{kZeroPort});
      EXPECT_EQ(Lookup(name), ModuleConnectionInfo());
    }
  }
}

TEST_F(BrokerHandlerTest, AllThreeWarningsInTheirOrder) {
  UseUnthrottledHandler();
  // The checks do not stop at the first failure: one call with three bad fields gives three lines,
  // in the order name, host, port.
  Broker().Register(Info(" ", "\t", 0));
  EXPECT_EQ(Log(), (Records{kEmptyName, kEmptyHost, kZeroPort}));
  Broker().Register(Info("x", " ", -5));
  EXPECT_EQ(Log(), (Records{kEmptyHost, kZeroPort}));
  EXPECT_EQ(Lookup("x"), ModuleConnectionInfo());
}

TEST_F(BrokerHandlerTest, NamesDifferingInLetterCaseAreDifferentModules) {
  Broker().Register(Info("Alarms", "h", 1));
  Broker().Register(Info("alarms", "h", 2));
  EXPECT_EQ(Lookup("Alarms").port, 1);
  EXPECT_EQ(Lookup("alarms").port, 2);
  // The third spelling finds nothing, so lookups do not fall back to a match that ignores letter
  // case.
  EXPECT_EQ(Lookup("ALARMS"), ModuleConnectionInfo());
}

TEST_F(BrokerHandlerTest, UnregisterRemovesByTrimmedNameAndLogsTheNameAsSent) {
  Broker().Register(Info("alarms", "10.1.2.3", 900));
  Broker().Register(Info("other", "10.1.2.4", 901));
  Log();

  // The padding shows the two uses of the name: the trimmed form finds the record, the form as
  // sent goes into the log.
  Broker().Unregister(" alarms ");
  EXPECT_EQ(Log(), Records{"Unregistered [ alarms ]"});
  EXPECT_EQ(Lookup("alarms"), ModuleConnectionInfo());

  // Removing an unknown name is no error and gives the same line as a real removal, so the line
  // does not prove that there was a record.
  Broker().Unregister("ghost");
  EXPECT_EQ(Log(), Records{"Unregistered [ghost]"});
  EXPECT_EQ(Lookup("other").port, 901);
}

// A line break in a peer's name or host must not forge a log line; the record
// itself keeps the bytes as sent.
TEST_F(BrokerHandlerTest, ControlCharactersFromPeersAreEscapedInLogLinesOnly) {
  // Written out raw, this name would end the log line and start a second one that looks like a
  // genuine registration.
  const std::string name = "evil\nRegistered [fake:1.2.3.4:1]";
  // The hex escape ends before the 'z', which is not a hexadecimal digit, so the host holds a
  // single byte 0x01 there.
  Broker().Register(Info(name, "10.0.0.1\x01z", 5));
  EXPECT_EQ(Log(), Records{"Registered [evil\\nRegistered [fake:1.2.3.4:1]:10.0.0.1\\x01z:5]"});

  const ModuleConnectionInfo found = Lookup(name);
  EXPECT_EQ(found.name, name);
  EXPECT_EQ(found.host, "10.0.0.1\x01z");

  // Trimming takes off the leading space and the "\r\n", but stops at DEL. The remaining name
  // still ends in that byte, matches no record, and so the lookup below finds the original one.
  Broker().Unregister(" " + name + "\x7f\r\n");
  // The trailing bytes are trimmed away for the lookup only; DEL is not space.
  EXPECT_EQ(Log(), Records{"Unregistered [ evil\\nRegistered [fake:1.2.3.4:1]\\x7f\\r\\n]"});
  EXPECT_EQ(Lookup(name).name, name);

  // A tab is the exception among the control characters tried here: it appears in the line as it
  // is.
  Broker().Register(Info("tab\tinside", "h", 6));
  EXPECT_EQ(Log(), Records{"Registered [tab\tinside:h:6]"});
}

// Bounds hold after trimming; a record beyond them is ignored like any bad
// call and an earlier record of the name stays.
TEST_F(BrokerHandlerTest, OverlongNamesAndHostsAreIgnored) {
  UseUnthrottledHandler();
  const std::string longestName(256, 'n');
  const std::string longestHost(253, 'h');
  // With its padding this name is 259 bytes long and the host 255, yet both are accepted, because
  // after trimming they are exactly at the limits of 256 and 253.
  Broker().Register(Info("  " + longestName + "\t", " " + longestHost + " ", 1));
  EXPECT_EQ(Log(), Records{"Registered [" + longestName + ":" + longestHost + ":1]"});
  // An earlier record for the cases with a bad host, which use its name and must leave it at host
  // "h" and port 1.
  Broker().Register(Info("kept", "h", 1));
  Log();

  const std::string kNameWarning =
      "Module name longer than 256 bytes passed to Register (call ignored): ";
  const std::string kHostWarning =
      "Module host longer than 253 bytes passed to Register (call ignored): ";
  struct Case {
    std::string what;
    std::string name;
    std::string host;
    Records log;
  };
  const std::string huge = "x\n" + std::string(5000, 'y');
  // The cut is made on the original bytes and the escaping comes after: 'x', the line break and
  // 254 times 'y' are 256 bytes, shown as 257 characters. The number in parentheses is the full
  // original length, 2 + 5000.
  const std::string shown = "x\\n" + std::string(254, 'y') + "…(5002 bytes)";
  const std::vector<Case> cases = {
      {"name one byte over", longestName + "n", "h",
       {kNameWarning + longestName.substr(0, 256) + "…(257 bytes)"}},
      {"host one byte over", "kept", longestHost + "h",
       {kHostWarning + longestHost + "h"}},
      {"huge name, escaped and capped", huge, "h", {kNameWarning + shown}},
      {"huge host, escaped and capped", "kept", huge, {kHostWarning + shown}},
      {"both over", huge, huge, {kNameWarning + shown, kHostWarning + shown}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Broker().Register(Info(c.name, c.host, 2));
    EXPECT_EQ(Log(), c.log);
    // Names are cut to 300 bytes for the lookup, which is still more than a stored name can have,
    // so those cases find nothing. "kept" has to answer with its earlier port.
    EXPECT_EQ(Lookup(c.name.substr(0, 300)).port, c.name == "kept" ? 1 : 0);
  }
  EXPECT_EQ(Lookup("kept").host, "h");
}

// A peer can repeat a bad call at will: each reason's warning is logged the
// first time, then at most once a second with the number since the last.
TEST(BrokerHandlerThrottle, WarningsOfIgnoredCallsAreThrottledPerReason) {
  TestCommunicator test = MakeTestCommunicator();
  ovra::testing::ManualClock clock;
  ovra::brokermodule::BrokerModuleInterfaceHandler handler(
      test.communicator, std::make_shared<ovra::brokermodule::ModuleRegister>(), clock);
  BrokerModuleInterfaceIf& broker = handler;
  const std::string longName(300, 'n');
  const std::string nameWarning =
      "Module name longer than 256 bytes passed to Register "
      "(call ignored): " +
      std::string(256, 'n') + "…(300 bytes)";
  // The first call is logged and the other 999 are only counted, since the manual clock stands
  // still.
  for (int i = 0; i < 1000; ++i) broker.Register(Info(longName, "h", 1));
  broker.Register(Info("", "h", 1));  // another reason: its own first line
  EXPECT_EQ(test.moduleLog->Take(), (Records{nameWarning, kEmptyName}));

  // One millisecond short of the interval the call stays silent and is counted as well, which
  // makes 1000 unreported calls.
  clock.Advance(std::chrono::milliseconds(999));
  broker.Register(Info(longName, "h", 1));
  EXPECT_EQ(test.moduleLog->Take(), Records{});
  clock.Advance(std::chrono::milliseconds(1));
  broker.Register(Info(longName, "h", 1));
  broker.Register(Info("", "h", 1));
  EXPECT_EQ(test.moduleLog->Take(),
            (Records{nameWarning + "; 1001 times since the previous line", kEmptyName}));
  // The calls that count are still served as before.
  broker.Register(Info("ok", "h", 1));
  EXPECT_EQ(test.moduleLog->Take(), Records{"Registered [ok:h:1]"});
}

// A peer moving one name between two addresses at will costs the log one
// warning a second, and every move is still carried out.
TEST(BrokerHandlerThrottle, ReplacedWarningsAreThrottled) {
  // Level 4 keeps the warnings and drops the routine "Registered" lines, which would otherwise
  // appear for every move.
  CapturedLog own(4);
  auto communicator = std::make_shared<ovra::moduleserverlib::ModuleCommunicator>();
  communicator->SetLogger(own.GetLogger());
  ovra::testing::ManualClock clock;
  ovra::brokermodule::BrokerModuleInterfaceHandler handler(
      communicator, std::make_shared<ovra::brokermodule::ModuleRegister>(), clock);
  BrokerModuleInterfaceIf& broker = handler;
  broker.Register(Info("a", "h", 1));
  // These are 100 moves. The first, from port 1 to 2, is logged and the other 99 are counted; with
  // the move after the clock has advanced that makes the 100 in the later line.
  for (int port = 2; port <= 101; ++port) broker.Register(Info("a", "h", port));
  EXPECT_EQ(own.Take(), Records{"Replaced [a:h:1] by [a:h:2]"});
  ModuleConnectionInfo found;
  broker.GetInfo(found, "a");
  // Throttling affects the log alone: the last of the silent moves is the address that is found.
  EXPECT_EQ(found.port, 101);

  clock.Advance(std::chrono::seconds(1));
  broker.Register(Info("a", "h", 102));
  EXPECT_EQ(own.Take(),
            Records{"Replaced [a:h:101] by [a:h:102]; 100 times since the previous line"});
}

TEST(BrokerHandlerMaxRecords, ANewNameBeyondTheBoundIsIgnoredAndCounted) {
  TestCommunicator test = MakeTestCommunicator();
  ovra::brokermodule::BrokerModuleInterfaceHandler handler(
      test.communicator, std::make_shared<ovra::brokermodule::ModuleRegister>(2));
  BrokerModuleInterfaceIf& broker = handler;
  broker.Register(Info("a", "h", 1));
  broker.Register(Info("b", "h", 1));
  test.moduleLog->Take();

  broker.Register(Info("c", "h", 1));
  EXPECT_EQ(test.moduleLog->Take(),
            Records{"Module register full (2 records): new module names passed to Register "
                    "are ignored, first [c] (call ignored)"});
  broker.Register(Info("d", "h", 1));
  EXPECT_EQ(test.moduleLog->Take(), Records{}) << "warned the first time only";
  // Both "c" and "d" are counted although only "c" was logged, so the counter is the place to see
  // how many registrations were turned away.
  EXPECT_EQ(handler.RefusedRegistrations(), 2u);

  ModuleConnectionInfo found;
  broker.GetInfo(found, "c");
  EXPECT_EQ(found, ModuleConnectionInfo());
  // Replacing a held name still works, and a withdrawn one makes room.
  broker.Register(Info("a", "h2", 2));
  broker.GetInfo(found, "a");
  EXPECT_EQ(found.port, 2);
  broker.Unregister("b");
  broker.Register(Info("c", "h", 3));
  broker.GetInfo(found, "c");
  EXPECT_EQ(found.port, 3);
  // Unchanged, since neither the replacement nor the registration into the freed place was
  // refused.
  EXPECT_EQ(handler.RefusedRegistrations(), 2u);
}

TEST(BrokerHandlerMaxRecords, TheModuleOptionSetsTheBound) {
  TestCommunicator test = MakeTestCommunicator();
  auto module = ovra::testing::LoadBrokerModule();
  // The bound travels as option text through the module's initialisation into the handler's
  // register. With "1" the first name fills it and the second is not stored.
  module->Initialize(test.communicator,
                     std::make_shared<ModuleOptions>(
                         std::map<std::string, std::string>{{"max_records", "1"}}),
                     {});
  auto handler = module->GetBrokerModuleInterfaceHandler();
  handler->Register(Info("a", "h", 1));
  handler->Register(Info("b", "h", 1));
  ModuleConnectionInfo found;
  handler->GetInfo(found, "b");
  EXPECT_EQ(found, ModuleConnectionInfo());
  handler->GetInfo(found, "a");
  EXPECT_EQ(found.port, 1);
}

TEST(BrokerHandlerMaxRecords, BadOptionValuesFailTheInitialisation) {
  // Covers missing, zero, negative and non-numeric text, digits followed by a letter, a leading
  // space and a number too large to hold. The whole text has to be a positive number; "12x" is not
  // read as 12.
  for (const std::string value : {"", "0", "-1", "x", "12x", " 5", "99999999999999999999999"}) {
    SCOPED_TRACE("max_records=\"" + value + "\"");
    TestCommunicator test = MakeTestCommunicator();
    // A fresh module for each value, so that one failed initialisation cannot influence the next.
    auto module = ovra::testing::LoadBrokerModule();
    const auto options = std::make_shared<ModuleOptions>(
        std::map<std::string, std::string>{{"max_records", value}});
    EXPECT_THROW(module->Initialize(test.communicator, options, {}), std::invalid_argument);
  }
}

// Concurrent calls on one handler: every lookup sees one whole record, and
// every stored record has its line.
TEST_F(BrokerHandlerTest, ConcurrentCallsSeeWholeRecords) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  // One counter for each thread, so the threads need no lock for it: each writes its own element,
  // and the test reads them only after all have been joined.
  std::vector<int> mixed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &mixed] {
      for (int round = 0; round < kRounds; ++round) {
        // Ports do not repeat across threads or rounds: thread 0 uses 1 to 200 and thread 7 uses
        // 1401 to 1600.
        const int port = t * kRounds + round + 1;
        Broker().Register(Info(" shared ", "h" + std::to_string(port), port));
        Broker().Register(Info("own" + std::to_string(t), "h", port));
        const ModuleConnectionInfo found = Lookup("shared");
        // The host is made from the port, so a lookup that mixed the fields of two registrations
        // would show as a mismatch. Which thread's record is found does not matter.
        if (found.host != "h" + std::to_string(found.port)) ++mixed[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(mixed, std::vector<int>(kThreads, 0));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(Lookup("own" + std::to_string(t)).port, (t + 1) * kRounds);
  // Besides a line per stored record, the changes of address.
  size_t registered = 0;
  for (const std::string& record : Log()) {
    if (record.rfind("Registered [", 0) == 0) {
      ++registered;
    } else {
      // How many of these lines appear depends on the interleaving and the throttling, so only
      // their kind is checked.
      EXPECT_EQ(record.rfind("Replaced [", 0), 0u) << record;
    }
  }
  // Two registrations in each of 200 rounds on 8 threads make 3200 lines. The count can be exact
  // because routine lines are not throttled.
  EXPECT_EQ(registered, size_t{2 * kThreads * kRounds});
}

// Warnings go out at WARNING_, the routine lines at DEBUG_: a Logger at a
// lower threshold keeps only what is at least as severe. The handler is made
// directly here so it can have a communicator of its own Logger.
TEST(BrokerHandlerLevels, WarningsAtWarningAndRoutineLinesAtDebug) {
  struct Case {
    int level;
    Records expected;
  };
  const std::string replaced = "Replaced [a:h:1] by [a:h2:2]";
  // A higher level lets more through: 7 shows everything, 6 and 4 show the same two warnings, and
  // 3 shows nothing.
  for (const Case& c :
       {Case{7, {kZeroPort, "Registered [a:h:1]", replaced, "Registered [a:h2:2]", "Unregistered [a]"}},
        Case{6, {kZeroPort, replaced}}, Case{4, {kZeroPort, replaced}}, Case{3, {}}}) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    CapturedLog own(c.level);
    auto communicator = std::make_shared<ovra::moduleserverlib::ModuleCommunicator>();
    communicator->SetLogger(own.GetLogger());
    // The handler's default clock will do, because each kind of warning occurs once and is
    // therefore logged as a first occurrence.
    ovra::brokermodule::BrokerModuleInterfaceHandler handler(
        communicator, std::make_shared<ovra::brokermodule::ModuleRegister>());
    BrokerModuleInterfaceIf& broker = handler;
    // The calls provoke one warning for the port, a first registration, a move to another address
    // and a removal, in the order of the lines expected at level 7.
    broker.Register(Info("a", "h", 0));
    broker.Register(Info("a", "h", 1));
    broker.Register(Info("a", "h2", 2));
    broker.Unregister("a");
    EXPECT_EQ(own.Take(), c.expected);
  }
}

}  // namespace
