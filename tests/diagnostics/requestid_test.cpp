// NewRequestId: random version-4 UUIDs in their standard text form.
#include "moduleserver/diagnostics/requestid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ovra::moduleserverlib {
namespace {

TEST(NewRequestId, VersionFourTextForm) {
  // 8-4-4-4-12 lower-case hex; version nibble 4, variant nibble 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<char> variants;
  std::set<char> digits;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewRequestId();
    ASSERT_EQ(id.size(), 36u) << id;
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    variants.insert(id[19]);
    digits.insert(id[0]);
  }
  // Random bits: every variant nibble and every hex digit show up.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
  EXPECT_EQ(digits.size(), 16u);
}

TEST(NewRequestId, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kIds = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kIds; ++i) made[t].push_back(NewRequestId());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& ids : made) distinct.insert(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kIds));
  EXPECT_NE(NewRequestId(), NewRequestId());
}

}  // namespace
}  // namespace ovra::moduleserverlib
