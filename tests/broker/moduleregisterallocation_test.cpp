// ModuleRegister::Store when memory runs out, with and without a time to
// live: an earlier record of the name stays whole. Each case fails the N-th
// allocation from the moment a Store starts.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <string>

#include "broker/memory/moduleregister.h"
#include "support/allocation/failingallocation.h"

namespace ovra::brokermodule {
namespace {

using ovra::testing::FailingAllocations;

// Without expiry, and with a time to live that counts each record in.
const std::chrono::milliseconds kTimesToLive[] = {std::chrono::milliseconds(0),
                                                  std::chrono::hours(1)};

// Texts longer than the strings' inline buffer, so that copying them allocates.
ModuleConnectionInfo Info(const std::string& host, int32_t port) {
  ModuleConnectionInfo info;
  info.name = "a-module-with-a-long-name";
  info.host = host;
  info.port = port;
  return info;
}

TEST(ModuleRegisterAllocation, AFailedReplacementKeepsTheEarlierRecord) {
  const ModuleConnectionInfo earlier = Info("the-earlier-host.example", 1);
  // A longer host: assigning it over the earlier one cannot reuse its buffer.
  const ModuleConnectionInfo later = Info("the-later-host.example.org.local", 2);
  for (const std::chrono::milliseconds ttl : kTimesToLive) {
    SCOPED_TRACE("time to live " + std::to_string(ttl.count()) + " ms");
    bool stored = false;
    // Fail the first allocation of Store, then the second, ... until one passes.
    for (int failing = 0; !stored && failing < 100; ++failing) {
      SCOPED_TRACE(failing);
      ModuleRegister registry(SIZE_MAX, ttl);
      registry.Store(earlier);
      try {
        const FailingAllocations failure(failing, false);
        registry.Store(later);
        stored = true;
      } catch (const std::bad_alloc&) {
      }
      ModuleConnectionInfo found;
      ASSERT_TRUE(registry.Find(earlier.name, found));
      EXPECT_EQ(found, stored ? later : earlier);
      EXPECT_EQ(registry.Size(), 1u);
    }
    EXPECT_TRUE(stored);
  }
}

TEST(ModuleRegisterAllocation, AFailedFirstStoreLeavesNoRecord) {
  const ModuleConnectionInfo info = Info("a-host-name.example.org", 1);
  for (const std::chrono::milliseconds ttl : kTimesToLive) {
    SCOPED_TRACE("time to live " + std::to_string(ttl.count()) + " ms");
    bool stored = false;
    for (int failing = 0; !stored && failing < 100; ++failing) {
      SCOPED_TRACE(failing);
      ModuleRegister registry(SIZE_MAX, ttl);
      try {
        const FailingAllocations failure(failing, false);
        registry.Store(info);
        stored = true;
      } catch (const std::bad_alloc&) {
      }
      ModuleConnectionInfo found;
      EXPECT_EQ(registry.Find(info.name, found), stored);
      EXPECT_EQ(registry.Size(), stored ? 1u : 0u);
    }
    EXPECT_TRUE(stored);
  }
}

}  // namespace
}  // namespace ovra::brokermodule
