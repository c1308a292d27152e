// BrokerCache on its own: keys, resolving by name or address, replacing an
// entry, the least-recently-used bound on records without a name, the
// bounds on a stored name and host, and its log lines.
#include "moduleserver/outbound/brokercache.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "moduleserver/wire/records.h"
#include "outbound/fakepeers.h"

namespace ovra::moduleserverlib {
namespace {

using testing::MakeInfo;
using testing::RecordingCache;

ModuleConnection Record(const std::string& name, const std::string& host, int port,
                        const std::string& service = "ProgressInterface") {
  ModuleConnection record(MakeInfo(name, host, port));
  record.interfaceName = service;
  return record;
}

// Gives `record`'s pool one idle (memory) connection; returns it.
ProtocolPtr AddIdleConnection(ModuleConnection& record) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  ProtocolPtr protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(buffer);
  record.ReturnConnection(protocol);
  return protocol;
}

TEST(BrokerCache, AddressesThatJoinToTheSameTextStaySeparate) {
  RecordingCache cache;
  ModuleConnection first = Record("", "10.0.0.1", 2900);
  ModuleConnection second = Record("", "10.0.0.12", 900);
  cache.Add(first);
  cache.Add(second);
  EXPECT_EQ(cache.Size(), 2u);

  ModuleConnection found;
  ASSERT_TRUE(cache.FindByAddress("10.0.0.1", 2900, "ProgressInterface", found));
  EXPECT_EQ(found.pool, first.pool);
  ASSERT_TRUE(cache.FindByAddress("10.0.0.12", 900, "ProgressInterface", found));
  EXPECT_EQ(found.pool, second.pool);

  // Names and services that join alike are kept apart as well.
  cache.Add(Record("ab", "10.0.0.2", 1, "c"));
  cache.Add(Record("a", "10.0.0.3", 1, "bc"));
  ASSERT_TRUE(cache.FindByName("ab", "c", found));
  EXPECT_EQ(found.info.host, "10.0.0.2");
  ASSERT_TRUE(cache.FindByName("a", "bc", found));
  EXPECT_EQ(found.info.host, "10.0.0.3");

  // A key longer than a lookup builds in place still finds its entry.
  const std::string longService(3000, 's');
  cache.Add(Record("a", "10.0.0.4", 1, longService));
  ASSERT_TRUE(cache.FindByName("a", longService, found));
  EXPECT_EQ(found.info.host, "10.0.0.4");
  EXPECT_FALSE(cache.FindByName("a", longService + "s", found));
}

TEST(BrokerCache, ResolveLooksUpNamedTargetsByNameAndAddsUnknownAddresses) {
  RecordingCache cache;
  ModuleConnection cached = Record("Progress", "10.0.0.7", 9100);
  cache.Add(cached);

  // A name wins over the address that the target carries.
  ModuleConnection named = Record("  Progress ", "10.9.9.9", 1);
  named.info.name = "  Progress ";  // as a caller may pass it, untrimmed
  cache.Resolve(named);
  EXPECT_EQ(named.info.host, "10.0.0.7");
  EXPECT_EQ(named.pool, cached.pool);

  // Without a name and not yet cached: added under its address, found again.
  ModuleConnection addressOnly = Record("", "10.0.0.8", 9200);
  cache.Resolve(addressOnly);
  ModuleConnection again = Record("", " 10.0.0.8", 9200);
  again.info.host = " 10.0.0.8";
  cache.Resolve(again);
  EXPECT_EQ(again.pool, addressOnly.pool);

  // Another service at that address is another entry.
  ModuleConnection otherService = Record("", "10.0.0.8", 9200, "ErrorInterface");
  cache.Resolve(otherService);
  EXPECT_NE(otherService.pool, addressOnly.pool);

  // Neither name nor address: nothing found, nothing added.
  ModuleConnection empty = Record("", "", 0);
  const auto before = empty.pool;
  cache.Resolve(empty);
  EXPECT_EQ(empty.pool, before);

  EXPECT_EQ(cache.Lines(), (std::vector<std::string>{
                               "7 MC: [Progress;ProgressInterface; 10.0.0.7:9100] added",
                               "7 MC: [;ProgressInterface; 10.0.0.8:9200] added",
                               "7 MC: [;ErrorInterface; 10.0.0.8:9200] added",
                           }));
}

TEST(BrokerCache, ReplacingAnEntryDropsTheOldIdleConnections) {
  RecordingCache cache;
  ModuleConnection old = Record("Progress", "10.0.0.7", 9100);
  cache.Add(old);
  AddIdleConnection(old);
  ASSERT_EQ(old.pool->IdleCount(), 1u);

  ModuleConnection moved = Record("Progress", "10.0.0.7", 9101);
  cache.Add(moved);
  EXPECT_EQ(old.pool->IdleCount(), 0u);
  ModuleConnection found;
  ASSERT_TRUE(cache.FindByName("Progress", "ProgressInterface", found));
  EXPECT_EQ(found.info.port, 9101);
  EXPECT_EQ(found.pool, moved.pool);
  EXPECT_EQ(cache.Size(), 1u);
}

// What a broker watch hands the cache: a module set at another address,
// mode or the same one, removed, and the watch starting again.
TEST(BrokerCache, FollowsAndDropsWhatTheBrokerChanged) {
  RecordingCache cache;
  ModuleConnection progress = Record("Progress", "10.0.0.7", 9100);
  ModuleConnection errors = Record("Progress", "10.0.0.7", 9100, "ErrorInterface");
  ModuleConnection other = Record("Progressive", "10.0.0.9", 9300);
  ModuleConnection byAddress = Record("", "10.0.0.7", 9100);
  for (ModuleConnection* record : {&progress, &errors, &other, &byAddress}) {
    cache.Add(*record);
    AddIdleConnection(*record);
  }
  const auto found = [&](const std::string& name, const std::string& service) {
    ModuleConnection out;
    return cache.FindByName(name, service, out) ? out : ModuleConnection();
  };

  // Set again where it is (a renewal): nothing changes.
  cache.Follow(MakeInfo("Progress", "10.0.0.7", 9100));
  EXPECT_EQ(found("Progress", "ProgressInterface").pool, progress.pool);
  EXPECT_EQ(progress.pool->IdleCount(), 1u);

  // Moved: every service of the name follows, on new pools; the old idle
  // connections are closed. Another name, a longer one, stays.
  cache.Follow(MakeInfo(" Progress ", "10.0.0.8", 9101));
  for (const auto& [service, old] : {std::pair{"ProgressInterface", &progress},
                                     std::pair{"ErrorInterface", &errors}}) {
    SCOPED_TRACE(service);
    const ModuleConnection now = found("Progress", service);
    EXPECT_EQ(now.info.host, "10.0.0.8");
    EXPECT_EQ(now.info.port, 9101);
    EXPECT_EQ(now.interfaceName, service);
    EXPECT_NE(now.pool, old->pool);
    EXPECT_EQ(old->pool->IdleCount(), 0u);
  }
  EXPECT_EQ(found("Progressive", "ProgressInterface").pool, other.pool);

  // A mode of its own counts as a change; a name not cached is not added.
  cache.Follow(MakeInfo("Progress", "10.0.0.8", 9101, NetworkMode::HOSTONLY_));
  EXPECT_EQ(found("Progress", "ProgressInterface").info.mode, NetworkMode::HOSTONLY_);
  cache.Follow(MakeInfo("Unknown", "10.0.0.1", 1));
  EXPECT_EQ(cache.Size(), 4u);

  // Removed: every entry of the name goes; the others stay.
  cache.Drop(" Progress");
  EXPECT_FALSE(found("Progress", "ProgressInterface").HasAddress());
  EXPECT_FALSE(found("Progress", "ErrorInterface").HasAddress());
  EXPECT_EQ(cache.Size(), 2u);

  // Starting again: every named entry goes, entries by address stay.
  cache.DropNamed();
  EXPECT_EQ(other.pool->IdleCount(), 0u);
  ModuleConnection kept;
  EXPECT_TRUE(cache.FindByAddress("10.0.0.7", 9100, "ProgressInterface", kept));
  EXPECT_EQ(kept.pool, byAddress.pool);
  EXPECT_EQ(byAddress.pool->IdleCount(), 1u);
  EXPECT_EQ(cache.Size(), 1u);

  const std::vector<std::string> lines = cache.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{
                "7 MC: [Progress;ErrorInterface; 10.0.0.8:9101] added (moved at the broker)",
                "7 MC: [Progress;ProgressInterface; 10.0.0.8:9101] added (moved at the broker)",
                "7 MC: [Progress;ErrorInterface; 10.0.0.8:9101] added (moved at the broker)",
                "7 MC: [Progress;ProgressInterface; 10.0.0.8:9101] added (moved at the broker)",
                "7 MC: [Progress;ErrorInterface; 10.0.0.8:9101] dropped (removed at the broker)",
                "7 MC: [Progress;ProgressInterface; 10.0.0.8:9101] dropped (removed at the broker)",
                "7 MC: [Progressive;ProgressInterface; 10.0.0.9:9300] dropped (broker watch "
                "starts again)",
            }));
}

// A module moved to where the cache keeps nothing is dropped, so that the
// next call looks it up rather than going to the old address.
TEST(BrokerCache, DropsAModuleThatMovedToAnAddressItDoesNotKeep) {
  const std::string longHost(kMaxHostBytes + 1, 'h');
  for (const ModuleConnectionInfo& moved :
       {MakeInfo("Progress", "", 9100), MakeInfo("Progress", "10.0.0.7", 0),
        MakeInfo("Progress", longHost, 9100)}) {
    SCOPED_TRACE(moved.host + ":" + std::to_string(moved.port));
    RecordingCache cache;
    ModuleConnection old = Record("Progress", "10.0.0.7", 9100);
    cache.Add(old);
    AddIdleConnection(old);
    cache.Follow(moved);
    ModuleConnection found;
    EXPECT_FALSE(cache.FindByName("Progress", "ProgressInterface", found));
    EXPECT_EQ(old.pool->IdleCount(), 0u);
    EXPECT_EQ(cache.Lines().back(),
              "7 MC: [Progress;ProgressInterface; 10.0.0.7:9100] dropped (moved to an address "
              "not kept)");
  }
}

TEST(BrokerCache, FindByAddressLeavesTheRecordAloneWhenNothingMatches) {
  RecordingCache cache;
  cache.Add(Record("", "10.0.0.1", 80));
  ModuleConnection out = Record("Keep", "1.2.3.4", 5);
  EXPECT_FALSE(cache.FindByAddress("10.0.0.1", 81, "ProgressInterface", out));
  EXPECT_FALSE(cache.FindByAddress("10.0.0.1", 80, "ErrorInterface", out));
  EXPECT_FALSE(cache.FindByName("Keep", "ProgressInterface", out));
  EXPECT_EQ(out.info.name, "Keep");
  EXPECT_EQ(out.info.host, "1.2.3.4");
}

TEST(BrokerCache, AddressEntriesBeyondTheBoundDropTheLeastRecentlyUsed) {
  RecordingCache cache(2);
  ModuleConnection a = Record("", "10.0.0.1", 1);
  ModuleConnection b = Record("", "10.0.0.2", 1);
  ModuleConnection c = Record("", "10.0.0.3", 1);
  cache.Add(a);
  cache.Add(b);
  AddIdleConnection(b);
  ModuleConnection found;
  ASSERT_TRUE(cache.FindByAddress("10.0.0.1", 1, "ProgressInterface", found));  // a is used

  cache.Add(c);
  EXPECT_EQ(b.pool->IdleCount(), 0u);
  EXPECT_FALSE(cache.FindByAddress("10.0.0.2", 1, "ProgressInterface", found));
  EXPECT_TRUE(cache.FindByAddress("10.0.0.1", 1, "ProgressInterface", found));
  EXPECT_TRUE(cache.FindByAddress("10.0.0.3", 1, "ProgressInterface", found));
  EXPECT_EQ(cache.Lines().back(), "7 MC: [;ProgressInterface; 10.0.0.2:1] dropped (least recently used)");

  // Named records are one per module and service and never dropped.
  for (int i = 0; i < 5; ++i) cache.Add(Record("Module" + std::to_string(i), "10.0.1.1", 1));
  EXPECT_EQ(cache.Size(), 7u);
  EXPECT_TRUE(cache.FindByName("Module0", "ProgressInterface", found));

  // Adding a cached address again counts as a use.
  cache.Add(Record("", "10.0.0.1", 1));
  cache.Add(Record("", "10.0.0.4", 1));
  EXPECT_TRUE(cache.FindByAddress("10.0.0.1", 1, "ProgressInterface", found));
  EXPECT_FALSE(cache.FindByAddress("10.0.0.3", 1, "ProgressInterface", found));
}

TEST(BrokerCache, StaysWithinItsBoundUnderConcurrentCallers) {
  constexpr size_t kBound = 16;
  RecordingCache cache(kBound);
  // Each thread keeps its connections until all are joined, so that their
  // last release is ordered after every pool's use.
  std::vector<std::vector<ProtocolPtr>> kept(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, &kept, t] {
      for (int i = 0; i < 200; ++i) {
        ModuleConnection record = Record("", "10.0." + std::to_string(t) + ".1", 1 + i % 40);
        cache.Resolve(record);
        kept[t].push_back(AddIdleConnection(record));
        if (i % 10 == 0) {
          ModuleConnection named = Record("Module" + std::to_string(t), "10.1.0.1", 1 + i);
          cache.Add(named);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(cache.Size(), kBound + 8);
}

TEST(BrokerCache, StoresNoRecordWhoseNameOrHostIsBeyondItsBound) {
  const std::string longestName(kMaxModuleNameBytes, 'n');
  const std::string longestHost(kMaxHostBytes, 'h');
  struct Case {
    const char* what;
    std::string name;
    std::string host;
    bool stored;
  };
  const std::vector<Case> cases{
      {"longest name", longestName, "10.0.0.1", true},
      {"name one byte longer", longestName + "n", "10.0.0.1", false},
      {"name of 4 MiB", std::string(4 << 20, 'n'), "10.0.0.1", false},
      {"named, longest host", "Module", longestHost, true},
      {"named, host one byte longer", "Module", longestHost + "h", false},
      {"address only, longest host", "", longestHost, true},
      {"address only, host one byte longer", "", longestHost + "h", false},
      {"address only, host of 4 MiB", "", std::string(4 << 20, 'h'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingCache cache;
    ModuleConnection record = Record(c.name, c.host, 9100);
    const auto pool = record.pool;
    cache.Resolve(record);
    EXPECT_EQ(cache.Size(), c.stored ? 1u : 0u);
    EXPECT_EQ(cache.Lines().size(), c.stored ? 1u : 0u);
    // Either way the caller keeps its target, to call it uncached.
    EXPECT_EQ(record.pool, pool);
    EXPECT_EQ(record.info.host, c.host);
  }
}

TEST(BrokerCache, LogsAPeersNameAndHostEscapedAndCapped) {
  RecordingCache cache(1);
  cache.Add(Record("Evil\n2026-01-01 forged line", "10.0.0.1", 1));
  cache.Add(Record("", "10.0.0.2\r\nforged", 1));
  cache.Add(Record("", std::string(kMaxHostBytes, 'h'), 1));  // drops the one before
  const std::vector<std::string> lines = cache.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "7 MC: [Evil\\n2026-01-01 forged line;ProgressInterface; 10.0.0.1:1] added");
  EXPECT_EQ(lines[1], "7 MC: [;ProgressInterface; 10.0.0.2\\r\\nforged:1] added");
  EXPECT_EQ(lines[3], "7 MC: [;ProgressInterface; 10.0.0.2\\r\\nforged:1] dropped (least "
                      "recently used)");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
  // The record's text is cut at the field bound, followed by its full length.
  const std::string longText = ToString(Record("", std::string(kMaxHostBytes, 'h'), 1));
  EXPECT_TRUE(lines[2].starts_with("7 MC: [;ProgressInterface; hhh")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("h\u2026(" + std::to_string(longText.size()) + " bytes) added"))
      << lines[2];
  EXPECT_LT(lines[2].size(), longText.size());
}

}  // namespace
}  // namespace ovra::moduleserverlib
