#include "broker/moduleregister.h"

#include "moduleserverlib/sync/mutex.h"

namespace ovra::brokermodule {

namespace {
using Guard = moduleserverlib::Lock<moduleserverlib::SpinningMutex>;
}  // namespace

ModuleRegister::Shard& ModuleRegister::ShardOf(const HashedName& key) {
  // The shard takes the hash's high bits; the table inside uses it modulo its
  // (prime) bucket count.
  return shards[(key.hash >> 32) % kShards];
}

const ModuleRegister::Shard& ModuleRegister::ShardOf(const HashedName& key) const {
  return const_cast<ModuleRegister*>(this)->ShardOf(key);
}

bool ModuleRegister::Reserve() {
  size_t held = recordCount.load(std::memory_order_relaxed);
  do {
    if (held >= maxRecords) return false;
  } while (!recordCount.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

bool ModuleRegister::Store(const ModuleConnectionInfo& info) {
  // The copy is made before anything changes (and outside the lock): when it
  // cannot be made, the earlier record stays.
  ModuleConnectionInfo fresh = info;
  const HashedName key(fresh.name);
  Shard& shard = ShardOf(key);
  Guard guard(shard.lock);
  auto it = shard.records.find(key);
  if (it == shard.records.end()) {
    if (!Reserve()) return false;
    try {
      shard.records.insert(std::move(fresh));
    } catch (...) {
      recordCount.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
    return true;
  }
  // Stored records are constant keys: the record is swapped into its own node,
  // which goes back in; the table holds no more records than before, so it
  // does not grow, and nothing here allocates.
  auto node = shard.records.extract(it);
  using std::swap;
  swap(node.value(), fresh);
  shard.records.insert(std::move(node));
  return true;
}

bool ModuleRegister::Find(const std::string& name, ModuleConnectionInfo& out) const {
  const HashedName key(name);
  const Shard& shard = ShardOf(key);
  Guard guard(shard.lock);
  auto it = shard.records.find(key);
  if (it == shard.records.end()) {
    out = ModuleConnectionInfo();
    return false;
  }
  out = *it;
  return true;
}

void ModuleRegister::Remove(const std::string& name) {
  const HashedName key(name);
  Shard& shard = ShardOf(key);
  Guard guard(shard.lock);
  auto it = shard.records.find(key);
  if (it == shard.records.end()) return;
  shard.records.erase(it);
  recordCount.fetch_sub(1, std::memory_order_relaxed);
}

size_t ModuleRegister::Size() const {
  size_t size = 0;
  for (const Shard& shard : shards) {
    Guard guard(shard.lock);
    size += shard.records.size();
  }
  return size;
}

}  // namespace ovra::brokermodule
