// ModuleConnection without a peer: pool sharing, trimming, predicates, cache
// keys, text form, and what GetConnection builds or hands out.

#include "moduleserver/outbound/moduleconnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "support/wirehelpers.h"

namespace ovra::moduleserverlib {
namespace {

using testing::MakeInfo;

// MakeInfo covers only the name and address; the service is a field of the record itself and has
// to be set afterwards.
ModuleConnection Record(const std::string& name, const std::string& service,
                        const std::string& host, int port) {
  ModuleConnection record(MakeInfo(name, host, port));
  record.interfaceName = service;
  return record;
}

TEST(ModuleConnection, CopiesShareOnePoolAndSeparateRecordsDoNot) {
  const ModuleConnection original(MakeInfo("Progress", "127.0.0.1", 9100));
  ModuleConnection copy = original;
  ModuleConnection assigned;
  assigned = original;
  const ModuleConnection separate(MakeInfo("Progress", "127.0.0.1", 9100));

  // GetConnection stores the service name in the record, so it can't be called on the const
  // original. The connection is then returned through one copy and found through another, which
  // works only if they share the pool.
  ModuleConnection first = original;
  const ProtocolPtr connection = first.GetConnection("ProgressInterface");
  copy.ReturnConnection(connection);

  EXPECT_EQ(assigned.pool, original.pool);
  EXPECT_NE(separate.pool, original.pool);
  EXPECT_EQ(separate.pool->Get(), nullptr);
  EXPECT_EQ(assigned.pool->Get(), connection);
}

TEST(ModuleConnection, DefaultRecordIsEmptyWithItsOwnPool) {
  const ModuleConnection a, b;
  EXPECT_TRUE(a.info.name.empty());
  EXPECT_TRUE(a.info.host.empty());
  EXPECT_EQ(a.info.port, 0);
  EXPECT_EQ(a.info.mode, NetworkMode::NORMAL_);
  // The mode counts as set although nobody assigned it, because it has a default value. The other
  // fields are empty and also marked as not set.
  EXPECT_TRUE(a.info.__isset.mode);
  EXPECT_FALSE(a.info.__isset.name || a.info.__isset.host || a.info.__isset.port);
  EXPECT_TRUE(a.interfaceName.empty());
  ASSERT_NE(a.pool, nullptr);
  EXPECT_NE(a.pool, b.pool);
}

// Trimming happens only at the two ends: "Run time" keeps its inner space, and three spaces become
// an empty text. Bytes outside ASCII must come through unchanged.
TEST(ModuleConnection, TrimsNameAndHostOfLocaleWhiteSpaceOnly) {
  struct Case {
    std::string raw, trimmed;
  };
  const std::vector<Case> cases = {
      {" \t\n\v\f\rBroker \r\n", "Broker"},
      {"Run time", "Run time"},
      {"   ", ""},
      {"", ""},
      {"\t10.0.0.5\n", "10.0.0.5"},
      {" Broker", "Broker"},
      {"Broker\f", "Broker"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.raw + "\"");
    const ModuleConnectionInfo info = MakeInfo(c.raw, c.raw, -7, NetworkMode::HOSTONLY_);
    const ModuleConnection record(info);
    EXPECT_EQ(record.info.name, c.trimmed);
    EXPECT_EQ(record.info.host, c.trimmed);
    // A negative port is stored as given; it is HasAddress that later refuses it.
    EXPECT_EQ(record.info.port, -7);
    EXPECT_EQ(record.info.mode, NetworkMode::HOSTONLY_);
    EXPECT_EQ(info.name, c.raw);  // the source stays as it was
  }
}

// An address needs a host and a port above zero, so "h" with 0 or -1 has none. The predicates see
// trimmed values: the name " " counts as no name, while " h " is a usable host. A record is
// complete when it has both name and address.
TEST(ModuleConnection, PredicatesLookAtNameHostAndSignedPort) {
  struct Case {
    std::string name, host;
    int port;
    bool hasAddress, hasName, complete;
  };
  const std::vector<Case> cases = {
      {"", "", 0, false, false, false},       {"B", "", 9090, false, true, false},
      {"B", "h", 0, false, true, false},      {"B", "h", -1, false, true, false},
      {"", "h", 1, true, false, false},       {"B", "h", 1, true, true, true},
      {" ", " h ", 5, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.host + "/" + std::to_string(c.port));
    const ModuleConnection record(MakeInfo(c.name, c.host, c.port));
    EXPECT_EQ(record.HasAddress(), c.hasAddress);
    EXPECT_EQ(record.HasName(), c.hasName);
    EXPECT_EQ(record.IsComplete(), c.complete);
  }
}

TEST(ModuleConnection, KeysSeparateWhatJoinedTextWouldMerge) {
  struct Pair {
    ModuleConnection a, b;
  };
  const std::vector<Pair> different = {
      {Record("", "I", "10.0.0.1", 2900), Record("", "I", "10.0.0.12", 900)},
      {Record("ab", "c", "h", 1), Record("a", "bc", "h", 1)},
      {Record("", "Ih", "1", 5), Record("", "I", "h1", 5)},
      // A name that reads like an unnamed record's key.
      {Record("I10.0.0.1", "2900", "h", 1), Record("", "I", "10.0.0.1", 2900)},
      {Record("P", "ProgressInterface", "h", 1), Record("P", "ErrorInterface", "h", 1)},
  };
  for (const Pair& pair : different) {
    EXPECT_NE(pair.a.GetKey(), pair.b.GetKey()) << ToString(pair.a) << " vs " << ToString(pair.b);
  }
  const std::vector<Pair> same = {
      // A named record is keyed by name and interface, whatever its address.
      {Record("P", "ProgressInterface", "10.0.0.7", 9100),
       Record("P", "ProgressInterface", "10.0.0.8", 9200)},
      {Record("", "I", "10.0.0.1", 2900), Record("", "I", "10.0.0.1", 2900)},
  };
  for (const Pair& pair : same) {
    EXPECT_EQ(pair.a.GetKey(), pair.b.GetKey()) << ToString(pair.a);
  }
  // The static key functions have to agree with GetKey, so that a key built from the parts alone
  // matches the key of a full record.
  EXPECT_EQ(Record("P", "I", "h", 1).GetKey(), ModuleConnection::NameKey("P", "I"));
  EXPECT_EQ(Record("", "I", "h", 1).GetKey(), ModuleConnection::AddressKey("I", "h", 1));
}

TEST(ModuleConnection, TextForm) {
  struct Case {
    ModuleConnection record;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Record("Broker", "BrokerModuleInterface", "10.0.0.5", 9090),
       "MC: [Broker;BrokerModuleInterface; 10.0.0.5:9090]"},
      {Record("", "ErrorInterface", "h", -5), "MC: [;ErrorInterface; h:-5]"},
      {ModuleConnection(), "MC: [;; :0]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToString(c.record), c.text);
}

// Building the stack does not connect, so no listener is needed at the address used here; opening
// is left to the caller. The service name is stored on the first request, when the field is still
// empty.
TEST(ModuleConnection, GetConnectionBuildsAnUnopenedStackAndRemembersTheFirstService) {
  using apache::thrift::protocol::TMultiplexedProtocol;
  using apache::thrift::transport::TBufferedTransport;

  ModuleConnection record(MakeInfo("P", "127.0.0.1", 1));
  const ProtocolPtr built = record.GetConnection("ProgressInterface");
  EXPECT_EQ(record.interfaceName, "ProgressInterface");
  ASSERT_NE(std::dynamic_pointer_cast<TMultiplexedProtocol>(built), nullptr);
  const auto transport = built->getTransport();
  EXPECT_NE(std::dynamic_pointer_cast<TBufferedTransport>(transport), nullptr);
  EXPECT_FALSE(transport->isOpen());

  // A pooled connection is handed out as it is, whatever service is asked for.
  record.ReturnConnection(built);
  // The pool does not look at the service. A multiplexed protocol keeps the service name it was
  // built with, so calls made on this one would still go to ProgressInterface; a record should
  // therefore be used for one service only.
  EXPECT_EQ(record.GetConnection("ErrorInterface"), built);
  EXPECT_EQ(record.interfaceName, "ProgressInterface");
}

}  // namespace
}  // namespace ovra::moduleserverlib
