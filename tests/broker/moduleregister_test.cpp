// ModuleRegister: store, replace, find with the default record, remove, and
// whole records under concurrent use.
#include "broker/memory/moduleregister.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ovra::brokermodule {
namespace {

ModuleConnectionInfo Info(const std::string& name, const std::string& host, int32_t port,
                          NetworkMode::type mode = NetworkMode::NORMAL_) {
  // Assigning a field directly does not raise its flag, so the flags are raised by hand below.
  // That of mode is already up in a fresh record, as ExpectDefault checks.
  ModuleConnectionInfo info;
  info.name = name;
  info.host = host;
  info.port = port;
  info.mode = mode;
  // As read from the wire: every field's flag raised.
  info.__isset.name = info.__isset.host = info.__isset.port = true;
  return info;
}

void ExpectDefault(const ModuleConnectionInfo& info) {
  EXPECT_EQ(info, ModuleConnectionInfo());
  EXPECT_EQ(info.mode, NetworkMode::NORMAL_);
  // The flags are checked one by one, so the test does not depend on whether operator== looks at
  // them.
  EXPECT_FALSE(info.__isset.name || info.__isset.host || info.__isset.port);
  EXPECT_TRUE(info.__isset.mode);
}

TEST(ModuleRegister, StoreThenFindGivesAnEqualCopy) {
  ModuleRegister registry;
  // HOSTONLY_ is not the default mode, so a mode lost on the way would show.
  const ModuleConnectionInfo stored = Info("RuntimeModule", "10.0.0.5", 9090, NetworkMode::HOSTONLY_);
  registry.Store(stored);
  ModuleConnectionInfo found;
  EXPECT_TRUE(registry.Find("RuntimeModule", found));
  EXPECT_EQ(found, stored);
  EXPECT_TRUE(found.__isset.name && found.__isset.host && found.__isset.port);
}

TEST(ModuleRegister, SecondStoreReplacesTheWholeRecord) {
  ModuleRegister registry;
  registry.Store(Info("m", "old-host", 1, NetworkMode::HOSTONLY_));
  ModuleConnectionInfo second;
  second.name = "m";  // flags clear, host empty, mode NORMAL_
  second.port = 2;
  // A merge that copied only flagged fields would keep "old-host" and port 1. The empty host and
  // the clear flags must win as well.
  registry.Store(second);

  ModuleConnectionInfo found;
  ASSERT_TRUE(registry.Find("m", found));
  EXPECT_EQ(found.host, "");
  EXPECT_EQ(found.port, 2);
  EXPECT_EQ(found.mode, NetworkMode::NORMAL_);
  EXPECT_FALSE(found.__isset.host || found.__isset.port);
  EXPECT_EQ(registry.Size(), 1u);
}

TEST(ModuleRegister, NamesAreExact) {
  ModuleRegister registry;
  registry.Store(Info("Broker", "upper", 1));
  registry.Store(Info("broker", "lower", 2));
  // Case and blanks count: three spellings give three records, and a lookup that trimmed or folded
  // the name would find one it should not.
  registry.Store(Info(" broker", "blank", 3));
  EXPECT_EQ(registry.Size(), 3u);
  ModuleConnectionInfo found;
  ASSERT_TRUE(registry.Find("broker", found));
  EXPECT_EQ(found.host, "lower");
  ASSERT_TRUE(registry.Find("Broker", found));
  EXPECT_EQ(found.host, "upper");
  EXPECT_FALSE(registry.Find("BROKER", found));
  EXPECT_FALSE(registry.Find("broker ", found));
}

TEST(ModuleRegister, MissingNameGivesTheDefaultRecord) {
  ModuleRegister registry;
  // The output starts out filled, with the very name looked up, so a Find that merely returned
  // false and left it alone would fail. The lookup is done on an empty registry first, then on one
  // that holds another name.
  ModuleConnectionInfo found = Info("leftover", "h", 5, NetworkMode::HOSTONLY_);
  EXPECT_FALSE(registry.Find("leftover", found));
  ExpectDefault(found);

  registry.Store(Info("a", "h", 1));
  found = Info("leftover", "h", 5, NetworkMode::HOSTONLY_);
  EXPECT_FALSE(registry.Find("b", found));
  ExpectDefault(found);
}

TEST(ModuleRegister, RemoveErasesOnlyThatName) {
  ModuleRegister registry;
  registry.Store(Info("a", "h", 1));
  registry.Store(Info("b", "h", 2));
  // Removing a name that is not there is allowed and changes nothing, whether it was never stored
  // or, as at the end, is already gone.
  registry.Remove("absent");
  EXPECT_EQ(registry.Size(), 2u);
  registry.Remove("a");
  ModuleConnectionInfo found;
  EXPECT_FALSE(registry.Find("a", found));
  EXPECT_TRUE(registry.Find("b", found));
  registry.Remove("a");
  EXPECT_EQ(registry.Size(), 1u);
}

// Each record's host, port and mode follow from one version number, so a
// record mixed from two writes shows.
ModuleConnectionInfo Versioned(const std::string& name, int version) {
  // Version 130 of "m" gives host "m@130..", port 130 and NORMAL_, as 130 % 64 is 2 and 130 is
  // even. The dots vary the host's length from one version to the next.
  return Info(name, name + "@" + std::to_string(version) + std::string(version % 64, '.'),
              version % 50000, version % 2 ? NetworkMode::HOSTONLY_ : NetworkMode::NORMAL_);
}

bool Whole(const std::string& name, const ModuleConnectionInfo& found) {
  const std::string prefix = name + "@";
  if (found.name != name || found.host.rfind(prefix, 0) != 0) return false;
  // stoi stops at the first dot, so "m@130.." gives 130. The record is then rebuilt from that
  // number and compared whole.
  const int version = std::stoi(found.host.substr(prefix.size()));
  return found == Versioned(name, version);
}

TEST(ModuleRegister, ConcurrentUseLosesAndTearsNothing) {
  ModuleRegister registry;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  constexpr int kShared = 16;
  std::atomic<int> torn{0};
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string shared = "shared" + std::to_string(i % kShared);
        const std::string own = "own" + std::to_string(t) + "-" + std::to_string(i);
        // No two writes of a shared name carry the same version: round 5 of thread 2 writes 6005.
        // The highest is 23999, so the port never wraps at 50000.
        registry.Store(Versioned(shared, t * kRounds + i));
        registry.Store(Versioned(own, i));
        ModuleConnectionInfo found;
        // A miss is no error here, since another thread may just have removed the shared name;
        // only a found record can be torn.
        if (registry.Find(shared, found) && !Whole(shared, found)) ++torn;
        // No other thread touches this name, so the record must be there and be exactly the one
        // just stored.
        if (!registry.Find(own, found) || found != Versioned(own, i)) ++misses;
        if (i % 3 == 0) registry.Remove(shared);
        if (i % 5 == 0) registry.Remove(own);
      }
    });
  }
  // Joining comes before any check, so the counters and the registry are final when read.
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(torn, 0);
  EXPECT_EQ(misses, 0);
  size_t ownKept = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string own = "own" + std::to_string(t) + "-" + std::to_string(i);
      ModuleConnectionInfo found;
      const bool present = registry.Find(own, found);
      // Rounds divisible by 5 removed their own name, so 2400 of 3000 remain per thread, 19200 in
      // all.
      EXPECT_EQ(present, i % 5 != 0) << own;
      if (present) {
        EXPECT_EQ(found, Versioned(own, i)) << own;
        ++ownKept;
      }
    }
  }
  ModuleConnectionInfo found;
  size_t sharedKept = 0;
  for (int s = 0; s < kShared; ++s) {
    const std::string shared = "shared" + std::to_string(s);
    // Which shared names survive depends on how the threads interleaved, so they are counted, not
    // predicted.
    if (registry.Find(shared, found)) {
      EXPECT_TRUE(Whole(shared, found)) << shared;
      ++sharedKept;
    }
  }
  // A record counted twice, or left behind after its removal, would make Size differ from what
  // Find can reach.
  EXPECT_EQ(registry.Size(), ownKept + sharedKept);
}

}  // namespace
}  // namespace ovra::brokermodule
