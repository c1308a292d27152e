// Finding a call's target through the broker and the cache, against a fake
// broker and reporting peers served on loopback.
#include "moduleserver/outbound/brokerthriftcall.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/outbound/progressinterfaceclientbase.h"
#include "moduleserver/wire/records.h"
#include "outbound/fakepeers.h"
#include "support/freeport.h"
#include "support/logcapture.h"
#include "support/testcommunicator.h"

namespace ovra::moduleserverlib {
namespace {

using testing::BrokerFixture;
using testing::MakeInfo;
using testing::PeerFixture;
using testing::RecordingCache;

// Sends reports and lookups through loopback servers and checks where each one ended up by
// counting the connections and calls that each side saw. Report uses a whole reporting client,
// while LookupFailure and some tests drive a BrokerThriftCall directly. Both helpers share the
// fixture's broker record and cache, so a connection or address left by one call can serve the
// next. Stale connections are made by setting hangUp on a processor, waiting until its server has
// none open, and clearing the flag.
ModuleConnection Named(const std::string& name) { return ModuleConnection(MakeInfo(name, "", 0)); }

std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

// Returns the text of an error that has exactly one entry with one value. Any other shape gives a
// marker that fails the caller's comparison instead of an index past the end.
std::string ErrorMessageOf(const Exception& error) {
  const ErrorList& errors = error.GetErrors();
  if (errors.size() != 1 || errors[0].values.size() != 1) return "<not one value>";
  EXPECT_EQ(errors[0].level, Severity::ERROR_);
  EXPECT_EQ(errors[0].error_message, ServerErrorCodes::COMMUNICATION_ERROR);
  EXPECT_EQ(errors[0].values[0].name, "ErrorMessage");
  return errors[0].values[0].value;
}

// gtest builds a new fixture for each test, so brokers, pools, counters and caches start fresh;
// only the captured log outlives a test.
class BrokerLookupTest : public ::testing::Test {
 protected:
  // Take empties the log, so lines of an earlier test cannot be counted in this one.
  void SetUp() override { testing::CaptureModuleLog().Take(); }

  // One progress report to `target` through a fresh client, as a handler
  // makes it; returns the result's id.
  std::string Report(const ModuleConnection& target, std::shared_ptr<BrokerCache> withCache) {
    // The client lives for one report, so whatever a later report reuses must come from the pool
    // of the broker record or from the cache.
    ProgressInterfaceClientBase client(broker.record, target, nullptr, nullptr,
                                       std::move(withCache));
    RequestId result;
    ServerId server;
    server.id = "s1";
    client.SetDeviceOperationProgress(result, MakeCaller("10.0.0.5", 9090), ChainId(), server,
                                      ServerProgressOperation::STARTING_);
    return result.id;
  }
  // Reads the cache member at the time of the call, so a test that has replaced it reports through
  // the new one.
  std::string Report(const ModuleConnection& target) { return Report(target, cache); }

  // The error that looking `target` up throws.
  Exception LookupFailure(const ModuleConnection& target) {
    BrokerThriftCall<ProgressInterfaceClient> call(broker.record, target, "ProgressInterface",
                                                   cache);
    try {
      // Opening is enough to trigger the lookup, so a failure here comes before any report is
      // sent.
      call.OpenTransport();
    } catch (const Exception& error) {
      return error;
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so some error must
    // still be returned.
    ADD_FAILURE() << "the lookup did not fail";
    return Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT);
  }

  std::string BrokerErrorPrefix() {
    return "Broker BrokerModuleInterface 127.0.0.1 " + std::to_string(broker.server.Port()) + ": ";
  }

  BrokerFixture broker;
  // Some tests put a new cache here for each case of a loop, so that an entry from one case cannot
  // answer the next.
  std::shared_ptr<RecordingCache> cache = std::make_shared<RecordingCache>();
};

// Stops just before the line number, which shifts with edits to the source; tests compare the text
// up to here.
const char* const kLookupFunction =
    "; function:ovra::moduleserverlib::BrokerThriftCall<class ProgressInterfaceClient>::"
    "BrokerLookup; line:";

TEST_F(BrokerLookupTest, FirstCallAsksTheBrokerLaterCallsUseTheCacheAndThePool) {
  PeerFixture peer;
  peer.RegisterAt(*broker.broker, "Progress");

  EXPECT_EQ(Report(Named("Progress")), "reply-SetDeviceOperationProgress");
  EXPECT_EQ(broker.broker->GetInfoCalls(), 1);
  EXPECT_EQ(cache->Lines(), std::vector<std::string>{"7 MC: [Progress;ProgressInterface; " +
                                                     Address(peer.server.Port()) + "] added"});

  EXPECT_EQ(Report(Named("Progress")), "reply-SetDeviceOperationProgress");
  // Spaces around the name do not make another entry: this report neither asks the broker nor adds
  // a log line.
  EXPECT_EQ(Report(Named(" Progress ")), "reply-SetDeviceOperationProgress");
  EXPECT_EQ(broker.broker->GetInfoCalls(), 1);
  // Three reports share one connection, so each must hand its connection back to the pool before
  // the next one starts.
  EXPECT_EQ(peer.server.Accepted(), 1);
  EXPECT_EQ(broker.server.Accepted(), 1);
  EXPECT_EQ(peer.peer->Reports().size(), 3u);
  EXPECT_EQ(cache->Lines().size(), 1u);
}

TEST_F(BrokerLookupTest, AnIncompleteAnswerFailsWithTheBrokersRecordAndCachesNothing) {
  struct Case {
    const char* what;
    ModuleConnectionInfo registered;  // empty name: nothing registered
  };
  // A host of nothing but spaces counts as empty, and a port must be above 0, so each of these
  // answers is as useless as an unknown name.
  const std::vector<Case> cases{
      {"unknown name", MakeInfo("", "", 0)},
      {"empty host", MakeInfo("Ghost", "  ", 9100)},
      {"port 0", MakeInfo("Ghost", "127.0.0.1", 0)},
      {"negative port", MakeInfo("Ghost", "127.0.0.1", -5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the case before registered, so each case sees only its own answer.
    broker.broker->Unregister("Ghost");
    if (!c.registered.name.empty()) broker.broker->Register(c.registered);
    const std::string message = ErrorMessageOf(LookupFailure(Named("Ghost")));
    const std::string expected = BrokerErrorPrefix() + "Failed to lookup \"Ghost\"" + kLookupFunction;
    EXPECT_EQ(message.substr(0, expected.size()), expected);
    // What follows the fixed text must be digits alone, the line number.
    EXPECT_TRUE(std::regex_match(message.substr(expected.size()), std::regex("[0-9]+")));
  }
  EXPECT_EQ(cache->Size(), 0u);
  // One question for each of the four cases: an incomplete answer is not asked for again, and a
  // cached one would have lowered the count.
  EXPECT_EQ(broker.broker->GetInfoCalls(), static_cast<int>(cases.size()));
}

TEST_F(BrokerLookupTest, ATargetWithoutNameOrAddressFailsWithoutBrokerTraffic) {
  const std::string message = ErrorMessageOf(LookupFailure(ModuleConnection()));
  const std::string expected =
      BrokerErrorPrefix() + "Unable to lookup due to empty target name" + kLookupFunction;
  EXPECT_EQ(message.substr(0, expected.size()), expected);
  // Counts connections rather than lookups: the call fails before it even connects to the broker.
  EXPECT_EQ(broker.server.Accepted(), 0);
}

TEST_F(BrokerLookupTest, AMovedTargetIsLookedUpAgainAndItsOldIdleConnectionsDropped) {
  // With an idle connection to the old address the stale call fails and the
  // second attempt asks the broker; without one the open fails and the same
  // attempt asks the broker.
  for (const bool oldConnectionIdle : {true, false}) {
    SCOPED_TRACE(oldConnectionIdle ? "idle connection to the old address" : "none idle");
    // With the cache of the previous round, the first report would go to that round's address
    // instead of asking the broker.
    cache = std::make_shared<RecordingCache>();
    const int lookupsBefore = broker.broker->GetInfoCalls();
    // Held by pointer so that the peer can be stopped in the middle of the round.
    auto first = std::make_unique<PeerFixture>();
    first->RegisterAt(*broker.broker, "Progress");
    Report(Named("Progress"));
    // A copy of the cached record shares its pool, so it can still watch the old pool after the
    // entry has been replaced, and clearing through it empties the cached record's pool too.
    ModuleConnection old;
    ASSERT_TRUE(cache->FindByName("Progress", "ProgressInterface", old));
    ASSERT_EQ(old.pool->IdleCount(), 1u);
    if (!oldConnectionIdle) old.ClearConnections();

    first.reset();  // the module stops, its port refuses
    PeerFixture second;
    // Overwrites the broker's answer for the name; the cache still holds the old port.
    second.RegisterAt(*broker.broker, "Progress");
    EXPECT_EQ(Report(Named("Progress")), "reply-SetDeviceOperationProgress");

    // One lookup for the first report and one after the move. The broker's counter runs on across
    // both rounds, hence the difference.
    EXPECT_EQ(broker.broker->GetInfoCalls(), lookupsBefore + 2);
    EXPECT_EQ(second.server.Accepted(), 1);
    EXPECT_EQ(second.peer->Reports().size(), 1u);
    // Replacing the cache entry emptied the old pool, so a record copied earlier cannot hand out
    // connections to the old address.
    EXPECT_EQ(old.pool->IdleCount(), 0u);
    ModuleConnection now;
    ASSERT_TRUE(cache->FindByName("Progress", "ProgressInterface", now));
    EXPECT_EQ(now.info.port, second.server.Port());
    EXPECT_EQ(now.pool->IdleCount(), 1u);
  }
}

TEST_F(BrokerLookupTest, ACachedAddressThatAcceptsButNoLongerServesIsReplacedByTheBrokers) {
  // Another program took the old port over: it accepts the connection but
  // does not serve the target's service.
  auto other = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  // Only the broker's service is registered, so a message for ProgressInterface arrives here and
  // finds no processor.
  other->registerProcessor("BrokerModuleInterface",
                           std::make_shared<BrokerModuleInterfaceProcessor>(broker.broker));
  testing::TestServer squatter(other);
  ModuleConnection stale(MakeInfo("Progress", "127.0.0.1", squatter.Port()));
  // The service is part of the cache key; without it the lookup by name and service would miss
  // this entry.
  stale.interfaceName = "ProgressInterface";
  cache->Add(stale);

  PeerFixture peer;
  peer.RegisterAt(*broker.broker, "Progress");
  EXPECT_EQ(Report(Named("Progress")), "reply-SetDeviceOperationProgress");
  // One connection shows that the cached address was tried, and that the second attempt did not go
  // back to it.
  EXPECT_EQ(squatter.Accepted(), 1);
  EXPECT_EQ(broker.broker->GetInfoCalls(), 1);
  EXPECT_EQ(peer.peer->Reports().size(), 1u);
  ModuleConnection now;
  ASSERT_TRUE(cache->FindByName("Progress", "ProgressInterface", now));
  EXPECT_EQ(now.info.port, peer.server.Port());
}

TEST_F(BrokerLookupTest, ACachedAddressThatRefusesAndANameTheBrokerForgotFailAtTheBroker) {
  // Nothing listens on this port, so the open is refused and the same attempt turns to the broker,
  // where no such name is registered. The error therefore names the broker, not the refused
  // address.
  ModuleConnection gone(MakeInfo("Progress", "127.0.0.1", testing::FreePort()));
  gone.interfaceName = "ProgressInterface";
  cache->Add(gone);
  const std::string message = ErrorMessageOf(LookupFailure(Named("Progress")));
  EXPECT_EQ(message.substr(0, BrokerErrorPrefix().size()), BrokerErrorPrefix());
  EXPECT_NE(message.find("Failed to lookup \"Progress\""), std::string::npos);
  EXPECT_EQ(broker.broker->GetInfoCalls(), 1);
}

TEST_F(BrokerLookupTest, WithoutACacheEveryCallLogsItAndAsksTheBroker) {
  PeerFixture peer;
  peer.RegisterAt(*broker.broker, "Progress");
  // A null cache leaves nowhere to keep the answer, so the second report has to ask again.
  Report(Named("Progress"), nullptr);
  Report(Named("Progress"), nullptr);
  EXPECT_EQ(broker.broker->GetInfoCalls(), 2);
  EXPECT_EQ(peer.peer->Reports().size(), 2u);
  int noCacheLines = 0;
  for (const std::string& line : testing::CaptureModuleLog().Take()) {
    // Only the end of the line is compared, because the text before it varies.
    if (line.ends_with("] No broker cache")) ++noCacheLines;
  }
  EXPECT_EQ(noCacheLines, 2);

  // Calls to the broker itself need no cache and say nothing about it.
  BrokerThriftCall<BrokerModuleInterfaceClient> direct(broker.record, broker.record,
                                                       "BrokerModuleInterface", nullptr);
  // The target is the broker's own record, which already has an address, so no lookup comes first.
  direct.OpenTransport();
  ModuleConnectionInfo answer;
  direct.GetClient()->GetInfo(answer, "Progress");
  EXPECT_EQ(answer.port, peer.server.Port());
  // The loop above took the earlier lines, so only what the direct call logged is searched here.
  EXPECT_FALSE(testing::AnyRecordContains(testing::CaptureModuleLog().Take(), "No broker cache"));
}

TEST_F(BrokerLookupTest, AnAddressOnlyTargetIsCachedByAddressAndFoundAgain) {
  PeerFixture peer;
  ModuleConnection byAddress(MakeInfo("", "127.0.0.1", peer.server.Port()));
  Report(byAddress);
  // The padded host finds the entry of the first report and takes over its pool, which is why the
  // peer accepts only one connection.
  Report(ModuleConnection(MakeInfo("", " 127.0.0.1 ", peer.server.Port())));
  EXPECT_EQ(cache->Lines(), std::vector<std::string>{"7 MC: [;ProgressInterface; " +
                                                     Address(peer.server.Port()) + "] added"});
  EXPECT_EQ(peer.server.Accepted(), 1);
  EXPECT_EQ(peer.peer->Reports().size(), 2u);
  // A target that brings its own address is never looked up at the broker.
  EXPECT_EQ(broker.server.Accepted(), 0);
}

TEST_F(BrokerLookupTest, StaleIdleBrokerConnectionsAreDroppedAfterOneFails) {
  // Three idle connections that the broker closed after answering on them
  // (as after a broker restart).
  broker.processor->hangUp = true;
  std::vector<ProtocolPtr> used;
  for (int i = 0; i < 3; ++i) {
    // All three are held until the loop is over; one returned early could be handed out again
    // instead of a new one.
    used.push_back(broker.record.GetConnection("BrokerModuleInterface"));
    EnsureOpen(used.back());
    ModuleConnectionInfo answer;
    BrokerModuleInterfaceClient(used.back()).GetInfo(answer, "Nobody");
  }
  for (const ProtocolPtr& protocol : used) broker.record.ReturnConnection(protocol);
  // The broker must have closed its ends before the report starts, or a connection might still
  // work and nothing would be stale.
  ASSERT_TRUE(broker.server.WaitForOpen(0));
  // Cleared before the report, so that the new connection to the broker stays open and can be
  // pooled.
  broker.processor->hangUp = false;

  PeerFixture peer;
  peer.RegisterAt(*broker.broker, "Progress");
  EXPECT_EQ(Report(Named("Progress")), "reply-SetDeviceOperationProgress");
  EXPECT_EQ(peer.peer->Reports().size(), 1u);
  // Three were idle before. The one left is the new connection that carried the lookup, so one
  // failure must have emptied the pool of the others.
  EXPECT_EQ(broker.record.pool->IdleCount(), 1u);
}

// A call whose target stopped serving on its first attempt, as the
// reporting clients make their second attempt.
class SecondAttempt : public BrokerThriftCall<ProgressInterfaceClient> {
 public:
  using BrokerThriftCall::BrokerThriftCall;
  using BrokerThriftCall::RequireLookup;

  // Sends on the client that OpenTransport prepared, with no retry around it, so a failure of this
  // single attempt reaches the test.
  std::string Send() {
    RequestId result;
    GetClient()->SetDeviceOperationProgress(result, MakeCaller("10.0.0.5", 9090), ChainId(),
                                            ServerId(), ServerProgressOperation::STARTING_);
    return result.id;
  }
};

TEST_F(BrokerLookupTest, ASecondAttemptGoesWhereTheBrokerNowSaysElseToTheAddressFound) {
  enum class Broker { Down, Forgot, Same, Moved };
  struct Case {
    const char* what;
    // What has become of the broker, or of its answer, between the first report and the second
    // attempt.
    Broker broker;
    bool toFound;  // else to the moved peer
  };
  const std::vector<Case> cases{
      {"broker down", Broker::Down, true},
      {"broker forgot the name", Broker::Forgot, true},
      {"broker answers the address found", Broker::Same, true},
      {"broker answers another address", Broker::Moved, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cache = std::make_shared<RecordingCache>();
    PeerFixture found;
    PeerFixture moved;
    found.RegisterAt(*broker.broker, "Progress");
    // The found peer hangs up after its first answer: the idle connection
    // its record keeps is stale, and only a new connection reaches it.
    found.processor->hangUp = true;
    // Puts the found address into the cache and leaves its connection idle in the pool.
    Report(Named("Progress"));
    ASSERT_TRUE(found.server.WaitForOpen(0));
    found.processor->hangUp = false;
    ModuleConnection target;
    ASSERT_TRUE(cache->FindByName("Progress", "ProgressInterface", target));
    ASSERT_EQ(target.pool->IdleCount(), 1u);

    // Works on a copy, so the broker-down case can point at a dead port while the fixture's record
    // stays as it is for the next case.
    ModuleConnection brokerRecord = broker.record;
    if (c.broker == Broker::Down) {
      brokerRecord = ModuleConnection(MakeInfo("Broker", "127.0.0.1", testing::FreePort()));
    }
    if (c.broker == Broker::Forgot) broker.broker->Unregister("Progress");
    if (c.broker == Broker::Moved) moved.RegisterAt(*broker.broker, "Progress");

    SecondAttempt call(brokerRecord, target, "ProgressInterface", cache);
    // Must come before OpenTransport: the target already has an address, and this makes the call
    // ask the broker all the same.
    call.RequireLookup();
    try {
      call.OpenTransport();
      EXPECT_EQ(call.Send(), "reply-SetDeviceOperationProgress");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the second attempt failed: " << e.what();
    }
    // The first report already counts once for the found peer, so 2 means that the second attempt
    // went there as well and 1 that it did not.
    EXPECT_EQ(found.peer->Reports().size(), c.toFound ? 2u : 1u);
    EXPECT_EQ(moved.peer->Reports().size(), c.toFound ? 0u : 1u);
    EXPECT_EQ(call.GetTarget().info.port, (c.toFound ? found : moved).server.Port());
  }
}

TEST_F(BrokerLookupTest, ALookupOnAStalePooledBrokerConnectionIsAskedOnceMoreOnANewOne) {
  PeerFixture peer;
  peer.RegisterAt(*broker.broker, "Progress");
  // One idle connection that the broker closed after answering on it (as a
  // broker that closes idle connections).
  broker.processor->hangUp = true;
  ProtocolPtr used = broker.record.GetConnection("BrokerModuleInterface");
  EnsureOpen(used);
  ModuleConnectionInfo ignored;
  BrokerModuleInterfaceClient(used).GetInfo(ignored, "Nobody");
  broker.record.ReturnConnection(used);
  // Gives up the test's own reference, so the returned connection is no longer held from here.
  used.reset();
  ASSERT_TRUE(broker.server.WaitForOpen(0));
  broker.processor->hangUp = false;
  ASSERT_EQ(broker.record.pool->IdleCount(), 1u);
  // The question about "Nobody" is already counted, so the check below needs the difference.
  const int lookupsBefore = broker.broker->GetInfoCalls();

  BrokerThriftCall<ProgressInterfaceClient> call(broker.record, Named("Progress"),
                                                 "ProgressInterface", cache);
  // Calls the lookup directly, with no reporting client to make a second attempt, so the repeat
  // has to come from the lookup itself.
  call.BrokerLookup();
  EXPECT_EQ(call.GetTarget().info.port, peer.server.Port());
  // The question sent on the closed connection never reached the broker; only the repeated one
  // counts.
  EXPECT_EQ(broker.broker->GetInfoCalls(), lookupsBefore + 1);
  // One connection for the stale one made above and one for the repeat.
  EXPECT_EQ(broker.server.Accepted(), 2);
  EXPECT_EQ(broker.record.pool->IdleCount(), 1u);
}

TEST_F(BrokerLookupTest, EveryReportArrivesWhenPeerAndBrokerBothCloseTheirIdleConnections) {
  PeerFixture peer;
  peer.RegisterAt(*broker.broker, "Progress");
  // Both flags stay set for the whole test, so each report after the first finds a closed
  // connection to the peer in the pool.
  peer.processor->hangUp = true;
  broker.processor->hangUp = true;
  for (int report = 0; report < 3; ++report) {
    SCOPED_TRACE(report);
    EXPECT_EQ(Report(Named("Progress")), "reply-SetDeviceOperationProgress");
    // Both ends have closed before the next report starts.
    ASSERT_TRUE(peer.server.WaitForOpen(0));
    ASSERT_TRUE(broker.server.WaitForOpen(0));
  }
  // Exactly three: the attempts on closed connections neither lost a report nor delivered one
  // twice.
  EXPECT_EQ(peer.peer->Reports().size(), 3u);
}

// The error text goes to other modules: a peer's name is in it as given,
// bounded once; it is escaped only where a log line quotes it.
TEST_F(BrokerLookupTest, APeerGivenNameGoesIntoTheErrorTextAsGivenAndBounded) {
  struct Case {
    const char* what;
    std::string name;
    std::string shown;  // how the error text shows it
  };
  const std::string huge(4 << 20, 'n');
  const std::vector<Case> cases{
      {"line feed", "Evil\n2026-01-01 forged", "Evil\n2026-01-01 forged"},
      {"4 MiB", huge, std::string(kPassedOnBytes, 'n') + "\u2026(4194304 bytes)"},
  };
  ModuleConnection downBroker(MakeInfo("Broker", "127.0.0.1", testing::FreePort()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The broker knows no such name: the name is quoted in the detail.
    const std::string unknown = ErrorMessageOf(LookupFailure(Named(c.name)));
    EXPECT_EQ(unknown.substr(0, BrokerErrorPrefix().size()), BrokerErrorPrefix());
    EXPECT_NE(unknown.find("Failed to lookup \"" + c.shown + "\"" + kLookupFunction),
              std::string::npos)
        << unknown.substr(0, 1000);

    // The broker cannot be reached: the text starts with the target's name.
    BrokerThriftCall<ProgressInterfaceClient> call(downBroker, Named(c.name), "ProgressInterface",
                                                   cache);
    std::string down;
    try {
      call.BrokerLookup();
      ADD_FAILURE() << "the lookup did not fail";
    } catch (const Exception& error) {
      down = ErrorMessageOf(error);
    }
    EXPECT_TRUE(down.starts_with(c.shown + " BrokerModuleInterface  0: ")) << down.substr(0, 1000);

    for (const std::string& text : {unknown, down}) EXPECT_LT(text.size(), 2 * kPassedOnBytes);
  }
}

}  // namespace
}  // namespace ovra::moduleserverlib
