// The hash of module names in the broker's registry: SipHash-1-3 under a
// 128-bit key drawn from the kernel's random source once per process, so that
// names crafted to collide cannot be prepared in advance and cannot load one
// shard or bucket. Pure functions (the key is drawn on first use, thread
// safe); any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovra::brokermodule {

struct HashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// SipHash-1-3 of `bytes` under `key`.
uint64_t KeyedHash(std::string_view bytes, const HashKey& key);

// This process's key, drawn on the first call.
const HashKey& ProcessHashKey();

// KeyedHash under this process's key.
inline size_t HashName(std::string_view name) { return KeyedHash(name, ProcessHashKey()); }

}  // namespace ovra::brokermodule
