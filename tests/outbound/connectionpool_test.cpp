// ConnectionPool on stand-in connections whose transport records closes: order,
// the library-wide limit, clearing, the limit's option, and many threads.

#include "moduleserver/outbound/connectionpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransport.h>

#include "moduleserver/moduleoptions.h"
#include "support/logcapture.h"

namespace ovra::moduleserverlib {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;

// Stands in for a real connection without any I/O: it counts as open until the first close. The
// count keeps rising on further closes, so a test that expects 1 also notices a connection closed
// twice. It is atomic because pool users on several threads may close at the same time as others.
class RecordingTransport : public apache::thrift::transport::TTransport {
 public:
  bool isOpen() const override { return closes == 0; }
  void close() override { ++closes; }
  std::atomic<int> closes{0};
};

struct FakeConnection {
  // Must stay declared before the protocol, whose initializer uses it. Holding it separately lets
  // a test read the close count after the pool has dropped the protocol.
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  ProtocolPtr protocol = std::make_shared<TBinaryProtocol>(transport);
};

// An empty optional leaves the option unset, which is not the same as setting it to an empty text:
// the first gives the default of 5, the second makes the conversion fail.
std::shared_ptr<ModuleOptions> Options(std::optional<std::string> poolSize) {
  auto options = std::make_shared<ModuleOptions>();
  if (poolSize) options->SetOption("connection_pool_size", *poolSize);
  return options;
}

// Every test leaves the library's limit at its default.
class ConnectionPoolTest : public ::testing::Test {
 protected:
  // The limit is static and outlives the fixture's pool, so without this a test that sets "0"
  // would change the tests after it. Configure itself logs a record, hence the log is emptied
  // after it and not before.
  void TearDown() override {
    ConnectionPool::Configure(Options(std::nullopt));
    testing::CaptureModuleLog().Take();
  }
  ConnectionPool pool;
};

TEST_F(ConnectionPoolTest, HandsOutOldestFirstAndEmptyWhenNone) {
  FakeConnection a, b;
  EXPECT_EQ(pool.Get(), nullptr);
  pool.Return(a.protocol);
  pool.Return(b.protocol);
  // The first one returned comes out first, so the pool works as a queue and not as a stack.
  EXPECT_EQ(pool.Get(), a.protocol);
  EXPECT_EQ(pool.Get(), b.protocol);
  EXPECT_EQ(pool.Get(), nullptr);
  EXPECT_EQ(a.transport->closes, 0);
  EXPECT_EQ(b.transport->closes, 0);
}

TEST_F(ConnectionPoolTest, KeepsFiveByDefaultAndClosesTheSixth) {
  std::vector<FakeConnection> connections(6);
  for (FakeConnection& connection : connections) pool.Return(connection.protocol);
  EXPECT_EQ(pool.IdleCount(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(connections[i].transport->closes, 0) << i;
  // At the limit it is the newcomer that is closed; the idle ones are neither evicted nor
  // reordered, as the loop below checks.
  EXPECT_EQ(connections[5].transport->closes, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pool.Get(), connections[i].protocol) << i;
}

TEST_F(ConnectionPoolTest, SizeZeroKeepsNothing) {
  ConnectionPool::Configure(Options("0"));
  FakeConnection a, b;
  pool.Return(a.protocol);
  pool.Return(b.protocol);
  EXPECT_EQ(pool.Get(), nullptr);
  EXPECT_EQ(a.transport->closes, 1);
  EXPECT_EQ(b.transport->closes, 1);
}

TEST_F(ConnectionPoolTest, ClearReleasesEveryIdleConnection) {
  pool.Clear();
  EXPECT_EQ(pool.Get(), nullptr);

  // A weak pointer watches the protocol without keeping it alive. The inner scope ends the test's
  // own references, so from then on the pool alone decides whether it lives.
  std::weak_ptr<TProtocol> released;
  {
    FakeConnection a;
    released = a.protocol;
    pool.Return(a.protocol);
    pool.Return(FakeConnection().protocol);
  }
  EXPECT_FALSE(released.expired());  // the pool still holds it
  pool.Clear();
  EXPECT_TRUE(released.expired());
  EXPECT_EQ(pool.Get(), nullptr);
}

struct ConfigureCase {
  std::optional<std::string> option;
  std::optional<uint32_t> size;  // empty: the conversion fails
  const char* error;             // the failure's what() text
};

// The text is read as a signed number and then stored unsigned. "-1" becomes 4294967296 - 1 =
// 4294967295, and "-2147483648" becomes 2147483648. Leading white space and a plus sign are
// accepted, and reading stops at the first character that is no digit, so "3x" gives 3.
TEST_F(ConnectionPoolTest, ConfigureConvertsAsTheSigned32BitConversion) {
  const std::vector<ConfigureCase> cases = {
      {std::nullopt, 5, ""},
      {"3", 3, ""},
      {" 3", 3, ""},
      {"\t+3", 3, ""},
      {"3x", 3, ""},
      {"0", 0, ""},
      {"-1", 4294967295u, ""},
      {"2147483647", 2147483647u, ""},
      {"-2147483648", 2147483648u, ""},
      {"x", std::nullopt, "invalid stol argument"},
      {"", std::nullopt, "invalid stol argument"},
      {"-", std::nullopt, "invalid stol argument"},
      // Beyond 32 bits signed fails as on the 32-bit platform; never cut.
      {"2147483648", std::nullopt, "stol argument out of range"},
      {"-2147483649", std::nullopt, "stol argument out of range"},
      {"4294967301", std::nullopt, "stol argument out of range"},
      {"99999999999999999999999", std::nullopt, "stol argument out of range"},
  };
  testing::CapturedLog& log = testing::CaptureModuleLog();
  for (const ConfigureCase& c : cases) {
    SCOPED_TRACE("option: " + c.option.value_or("(absent)"));
    // Starts from 7, a value no case produces, so that a limit left over from the previous case
    // can't pass for a result. The record this logs is dropped before the call under test.
    ConnectionPool::Configure(Options("7"));
    log.Take();
    if (c.size) {
      ConnectionPool::Configure(Options(c.option));
      EXPECT_EQ(ConnectionPool::GetPoolSize(), *c.size);
      const std::vector<std::string> lines = log.Take();
      ASSERT_EQ(lines.size(), 1u);
      const std::string expected = "] pool_size: " + std::to_string(*c.size);
      // Compares from the first bracket on, because the text before it is not part of what is
      // tested.
      EXPECT_EQ(lines[0].substr(lines[0].find(']')), expected);
    } else {
      // Stays empty if nothing is thrown, which then fails the comparison below. The prefix
      // records which exception type arrived, since the text alone would not prove it.
      std::string caught;
      try {
        ConnectionPool::Configure(Options(c.option));
      } catch (const std::invalid_argument& e) {
        caught = std::string("invalid_argument: ") + e.what();
      } catch (const std::out_of_range& e) {
        caught = std::string("out_of_range: ") + e.what();
      }
      const std::string kind = std::string(c.error).starts_with("invalid") ? "invalid_argument: "
                                                                            : "out_of_range: ";
      EXPECT_EQ(caught, kind + c.error);
      EXPECT_EQ(ConnectionPool::GetPoolSize(), 7u);  // the previous limit stays
      EXPECT_TRUE(log.Take().empty());
    }
  }
}

// The limit is 4294967295 here. Were it compared as signed, the count would already be above -1
// and the pool would keep nothing.
TEST_F(ConnectionPoolTest, NegativeLimitMeansNoPoolReachesIt) {
  ConnectionPool::Configure(Options("-1"));
  std::vector<FakeConnection> connections(50);
  for (FakeConnection& connection : connections) pool.Return(connection.protocol);
  EXPECT_EQ(pool.IdleCount(), 50u);
}

// Many threads take and return: no connection is ever held by two callers at
// once, and each one ends either idle in the pool or closed exactly once.
TEST_F(ConnectionPoolTest, ManyThreadsNeverShareAConnection) {
  // More threads than the default limit of 5, so returns can find the pool full and the closing
  // path gets a chance to run too.
  constexpr int kThreads = 16;
  constexpr int kRounds = 500;
  std::mutex lock;
  std::set<TProtocol*> inUse;
  // The deque keeps every connection alive to the end, so no address is reused and a raw pointer
  // identifies one connection throughout the test.
  std::deque<FakeConnection> made;  // guarded by lock
  std::atomic<bool> shared{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        ProtocolPtr protocol = pool.Get();
        {
          std::lock_guard<std::mutex> guard(lock);
          if (!protocol) protocol = made.emplace_back().protocol;
          // The insert reports false when the pointer is already in the set, which means another
          // thread holds the same connection now.
          if (!inUse.insert(protocol.get()).second) shared = true;
        }
        std::this_thread::yield();
        {
          std::lock_guard<std::mutex> guard(lock);
          // Must come before the return to the pool. Otherwise another thread could take the
          // connection while it is still listed here and be reported as sharing it.
          inUse.erase(protocol.get());
        }
        pool.Return(protocol);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_FALSE(shared);
  std::set<TProtocol*> idle;
  while (ProtocolPtr protocol = pool.Get()) idle.insert(protocol.get());
  EXPECT_LE(idle.size(), 5u);
  for (FakeConnection& connection : made) {
    const bool isIdle = idle.count(connection.protocol.get()) == 1;
    // Idle ones must never have been closed, and the others were refused by a full pool exactly
    // once.
    EXPECT_EQ(connection.transport->closes, isIdle ? 0 : 1);
  }
}

}  // namespace
}  // namespace ovra::moduleserverlib
