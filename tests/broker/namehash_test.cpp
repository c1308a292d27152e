// The registry's keyed name hash: stable under one key, unrelated under
// another, and the length is part of what is hashed.
#include "broker/memory/namehash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ovra::brokermodule {
namespace {

std::vector<std::string> Names() {
  std::vector<std::string> names = {"", "a", std::string(1, '\0'), std::string(2, '\0'),
                                    "BrokerModule", std::string(300, 'x')};
  for (int i = 0; i < 1000; ++i) names.push_back("module-" + std::to_string(i));
  return names;
}

TEST(NameHash, OneKeyGivesOneHashAndAnotherKeyOthers) {
  const HashKey first{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const HashKey second{first.k0 ^ 1, first.k1};
  for (const std::string& name : Names()) {
    SCOPED_TRACE(name.size());
    EXPECT_EQ(KeyedHash(name, first), KeyedHash(std::string(name), first));
    // Names that collide under one key need not collide under another.
    EXPECT_NE(KeyedHash(name, first), KeyedHash(name, second));
  }
}

TEST(NameHash, DistinctNamesGetDistinctHashes) {
  const HashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::vector<uint64_t> hashes;
  for (const std::string& name : Names()) hashes.push_back(KeyedHash(name, key));
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
}

TEST(NameHash, TheProcessKeyIsDrawnOnceAndUsed) {
  const HashKey& key = ProcessHashKey();
  EXPECT_EQ(&key, &ProcessHashKey());
  EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
  EXPECT_EQ(HashName("BrokerModule"), KeyedHash("BrokerModule", key));
}

}  // namespace
}  // namespace ovra::brokermodule
