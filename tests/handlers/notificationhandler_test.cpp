// The NotificationRegistration handler and its SubscriberList: subscribe,
// duplicate subscribe and unsubscribe with their INFORMATION_ lines and the
// list order; hosts compared byte for byte; the received call written to the
// interface call log first; a missing list or call log ends in one ERROR_
// record and leaves the list unchanged; the bounds on subscribers and on
// their hosts.
#include <gtest/gtest.h>

#include "moduleserverlib/handlers/defaultnotificationregistrationinterfacehandler.h"
#include "moduleserver/outbound/brokercache.h"
#include "moduleserverlib/shared/subscriberlist.h"
#include "moduleserver/wire/records.h"
#include "support/testcommunicator.h"
#include "support/manualclock.h"

namespace {

using ovra::moduleserverlib::DefaultNotificationRegistrationInterfaceHandler;
using ovra::moduleserverlib::kMaxHostBytes;
using ovra::moduleserverlib::MakeCaller;
using ovra::moduleserverlib::SubscriberList;
using ovra::testing::MakeTestCommunicator;
using ovra::testing::TestCommunicator;
using ovra::testing::TestCommunicatorOptions;

// The records' texts after the "[thread] " part.
std::vector<std::string> Texts(const std::vector<std::string>& records) {
  std::vector<std::string> texts;
  for (const std::string& record : records) {
    // The first "] " ends the thread part: in "[1a] Registered h:1" it is found at 3, and the text
    // starts at 5.
    const size_t end = record.find("] ");
    EXPECT_TRUE(record.rfind("[", 0) == 0 && end != std::string::npos) << record;
    // A record without the thread part is kept whole, so the comparison that follows shows it.
    // Adding 2 to npos would wrap to 1 and cut off its first character.
    texts.push_back(end == std::string::npos ? record : record.substr(end + 2));
  }
  return texts;
}

// Renders the entries in list order, so one string comparison checks content and order together.
// The quotes make a trailing blank in a host visible, as in 'C ':3, and an empty list gives an
// empty string.
std::string List(const ovra::moduleserverlib::SubscriberList& list) {
  std::string text;
  for (const Caller& caller : list.GetSubscribers()) {
    text += "'" + caller.host + "':" + std::to_string(caller.port) + " ";
  }
  return text;
}

struct NotificationFixture : ::testing::Test {
  explicit NotificationFixture(TestCommunicatorOptions options = {})
      : test(MakeTestCommunicator(options)),
        handler(std::make_shared<DefaultNotificationRegistrationInterfaceHandler>(
            test.communicator)) {
    // MakeTestCommunicator leaves the broker cache unset, and a received call needs it before the
    // list is changed. Without this line each Register would end in a missing object record and
    // add nothing.
    test.communicator->SetBrokerCache(std::make_shared<ovra::moduleserverlib::BrokerCache>());
    // Taking the records empties the log, so a test compares only what its own calls wrote.
    test.moduleLog->Take();
  }

  TestCommunicator test;
  std::shared_ptr<DefaultNotificationRegistrationInterfaceHandler> handler;
};

TEST_F(NotificationFixture, RegisterTwiceThenUnregisterLogsEachChangeOnce) {
  handler->Register("10.0.0.7", 9200);
  // The repeated call adds no second entry and writes no second "Registered" line, yet it still
  // counts as a received call: the call log below holds three records against two in the module
  // log.
  handler->Register("10.0.0.7", 9200);
  EXPECT_EQ(List(*test.subscribers), "'10.0.0.7':9200 ");
  handler->Unregister("10.0.0.7", 9200);
  EXPECT_EQ(List(*test.subscribers), "");
  EXPECT_EQ(Texts(test.moduleLog->Take()),
            (std::vector<std::string>{"Registered 10.0.0.7:9200", "Unregistered 10.0.0.7:9200"}));
  // Each received call is in the interface call log, registered or not.
  const auto calls = test.callLog->Take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].find("NotificationRegistrationInterface::Register"), std::string::npos)
      << calls[0];
  EXPECT_NE(calls[2].find("NotificationRegistrationInterface::Unregister"), std::string::npos)
      << calls[2];
}

TEST_F(NotificationFixture, KeepsRegistrationOrderAndComparesHostsByteForByte) {
  handler->Register("A", 1);
  handler->Register("B", 2);
  handler->Register("C", 3);
  // The next three differ from 'C':3 only in a trailing blank, in case and in the port, and each
  // becomes an entry of its own. Removing B afterwards closes the gap without moving the others.
  handler->Register("C ", 3);
  handler->Register("c", 3);
  handler->Register("C", 4);
  handler->Unregister("B", 2);
  EXPECT_EQ(List(*test.subscribers), "'A':1 'C':3 'C ':3 'c':3 'C':4 ");
}

TEST_F(NotificationFixture, UnregisteringAStrangerChangesNothingButIsLogged) {
  handler->Register("10.0.0.1", 1);
  test.moduleLog->Take();
  // The first call matches the entry's port but not its host, the second its host but not its
  // port. Both must match for a removal. An "Unregistered" line is therefore no proof that an
  // entry was there.
  handler->Unregister("10.0.0.2", 1);
  handler->Unregister("10.0.0.1", 2);
  EXPECT_EQ(List(*test.subscribers), "'10.0.0.1':1 ");
  EXPECT_EQ(Texts(test.moduleLog->Take()),
            (std::vector<std::string>{"Unregistered 10.0.0.2:1", "Unregistered 10.0.0.1:2"}));
}

TEST_F(NotificationFixture, RemovingAnEntryPassedFromTheListItselfUsesItsValuesToTheEnd) {
  handler->Register("A", 1);
  handler->Register("B", 2);
  const Caller first = test.subscribers->GetSubscribers().front();
  test.moduleLog->Take();
  test.subscribers->RemoveSubscriber(first);
  EXPECT_EQ(List(*test.subscribers), "'B':2 ");
  EXPECT_EQ(Texts(test.moduleLog->Take()), (std::vector<std::string>{"Unregistered A:1"}));
}

TEST_F(NotificationFixture, PeerHostCannotForgeALogLine) {
  handler->Register("evil\n2026-01-01 00:00:00.000 [1] Registered 1.2.3.4", 5);
  const auto texts = Texts(test.moduleLog->Take());
  ASSERT_EQ(texts.size(), 1u);
  // A line break inside the host would let the rest of it look like a separate record to whoever
  // reads the log.
  EXPECT_EQ(texts[0].find('\n'), std::string::npos) << texts[0];
  // The list keeps the host as sent.
  EXPECT_EQ(test.subscribers->GetSubscribers().front().host,
            "evil\n2026-01-01 00:00:00.000 [1] Registered 1.2.3.4");
}

TEST_F(NotificationFixture, HostBeyondTheBoundIsNotKeptAndIsLoggedCappedAsIgnored) {
  handler->Register(std::string(4 * 1024 * 1024, 'h'), 5);
  // The bound is inclusive: a host of exactly kMaxHostBytes is kept, as the size check below
  // confirms.
  handler->Register(std::string(kMaxHostBytes, 'a'), 5);
  const auto texts = Texts(test.moduleLog->Take());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("Subscriber host longer than 253 bytes passed to Register "
                           "(call ignored): ",
                           0),
            0u)
      << texts[0];
  // The whole record stays short although the host sent has 4 MiB. The cap still leaves a host one
  // byte over the bound complete, which the throttling test relies on.
  EXPECT_LT(texts[0].size(), 512u);
  EXPECT_EQ(texts[1].rfind("Registered aaa", 0), 0u);
  ASSERT_EQ(test.subscribers->GetSubscribers().size(), 1u);
  EXPECT_EQ(test.subscribers->GetSubscribers()[0].host.size(), kMaxHostBytes);
  // The call log names each call's host capped too.
  const auto calls = test.callLog->Take();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_LT(call.size(), 1024u);
}

// A peer repeating an over-long host costs the log one line per second.
TEST_F(NotificationFixture, WarningsOfOverlongHostsAreThrottled) {
  // Declared before the list, so that it outlives the list, which goes on reading it after
  // construction.
  ovra::testing::ManualClock clock;
  SubscriberList list(10, clock);
  const std::string over(kMaxHostBytes + 1, 'a');
  const std::string warning =
      "Subscriber host longer than 253 bytes passed to Register "
      "(call ignored): " +
      over + ":";
  // All three calls happen at the same clock time, so only port 1 is written and ports 2 and 3 are
  // merely counted.
  for (int port = 1; port <= 3; ++port) list.AddSubscriber(MakeCaller(over, port));
  EXPECT_EQ(Texts(test.moduleLog->Take()), std::vector<std::string>{warning + "1"});
  clock.Advance(std::chrono::seconds(1));
  list.AddSubscriber(MakeCaller(over, 4));
  // The 3 covers the two calls held back, ports 2 and 3, and the one now being logged, port 4.
  EXPECT_EQ(Texts(test.moduleLog->Take()),
            std::vector<std::string>{warning + "4; 3 times since the previous line"});
  EXPECT_TRUE(list.GetSubscribers().empty());
}

TEST_F(NotificationFixture, BoundRefusesNewSubscribersWithOneWarningAndRemovalMakesRoom) {
  SubscriberList list(3);
  // Ports 1 to 3 fill the list and give three "Registered" lines. Port 4 is refused with the
  // warning and port 5 is refused silently, which makes four records and a refused count of 2.
  for (int port = 1; port <= 5; ++port) list.AddSubscriber(MakeCaller("h", port));
  list.AddSubscriber(MakeCaller("h", 2));  // present: neither added nor refused
  EXPECT_EQ(List(list), "'h':1 'h':2 'h':3 ");
  EXPECT_EQ(list.GetRefusedForBound(), 2u);
  auto texts = Texts(test.moduleLog->Take());
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[3],
            "Subscriber bound of 3 reached; further subscribers are not kept (call ignored): h:4");

  list.RemoveSubscriber(MakeCaller("h", 2));
  list.AddSubscriber(MakeCaller("h", 9));
  // Port 9 has taken the place that port 2 left, so port 2 comes back as a new subscriber and is
  // refused. That refusal writes no line, although the list had room in between.
  list.AddSubscriber(MakeCaller("h", 2));
  EXPECT_EQ(List(list), "'h':1 'h':3 'h':9 ");
  EXPECT_EQ(Texts(test.moduleLog->Take()),
            (std::vector<std::string>{"Unregistered h:2", "Registered h:9"}));
}

// The default bound of subscribers, each found by its hash: the list keeps
// its order and refuses duplicates however long it is.
TEST_F(NotificationFixture, AFullDefaultListKeepsOrderAndRefusesDuplicates) {
  SubscriberList list;
  const int count = static_cast<int>(SubscriberList::kMaxSubscribers);
  for (int n = 0; n < count; ++n) list.AddSubscriber(MakeCaller("10.1.0.1", n + 1));
  // Repeats ports 1, 98, 195 and so on while the list is full. They must be recognised as present
  // before the bound is applied, because the refused count below allows for the one new host only.
  for (int n = 0; n < count; n += 97) list.AddSubscriber(MakeCaller("10.1.0.1", n + 1));
  list.AddSubscriber(MakeCaller("10.1.0.2", 1));
  const auto subscribers = list.GetSubscribers();
  ASSERT_EQ(subscribers.size(), SubscriberList::kMaxSubscribers);
  // Entry n must hold port n + 1, the order of insertion. ASSERT stops at the first entry out of
  // place instead of reporting each one after it.
  for (int n = 0; n < count; ++n) ASSERT_EQ(subscribers[n].port, n + 1) << n;
  EXPECT_EQ(list.GetRefusedForBound(), 1u);
  test.moduleLog->Take();
}

struct MissingCase {
  const char* name;
  TestCommunicatorOptions options;
  // Text that the error record must contain; the line number tells which getter found its object
  // missing.
  const char* line;
};

TEST(NotificationMissingObjects, EndInOneErrorRecordAndLeaveTheListUnchanged) {
  const MissingCase cases[] = {
      {"no subscriber list", {.subscribers = false}, "Line = 141"},
      {"no interface call log", {.interfaceCallLog = false}, "Line = 99"},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestCommunicator test = MakeTestCommunicator(c.options);
    test.communicator->SetBrokerCache(std::make_shared<ovra::moduleserverlib::BrokerCache>());
    DefaultNotificationRegistrationInterfaceHandler handler(test.communicator);
    test.moduleLog->Take();
    handler.Register("10.0.0.7", 9200);  // returns normally
    const auto records = test.moduleLog->Take();
    ASSERT_EQ(records.size(), 1u);
    // An Exception's record begins with this heading and has no "[thread] " part, so Texts cannot
    // be used on it.
    EXPECT_EQ(records[0].rfind("zel exception\n", 0), 0u) << records[0];
    EXPECT_NE(records[0].find(c.line), std::string::npos) << records[0];
    // The case without a subscriber list leaves this pointer null, so there is nothing to look
    // into.
    if (test.subscribers) {
      EXPECT_TRUE(test.subscribers->GetSubscribers().empty());
    }
  }
}

}  // namespace
