// ModuleRegister: the broker's in-memory Registry, a table of registered
// modules keyed by exact module name. Its operations never throw
// RegistryError. Thread safe: an operation holds the lock of the record's
// name for its whole run, copies included, so a record is never seen half
// written.
//
// The table is split by a hash of the name into shards, each with its own
// exclusive lock: lookups and registrations of different names seldom wait for
// each other, and a lookup that misses the processor's cache stalls only its
// shard. Each record is its own key (by its `name`), so a name is stored once.
// Names are hashed under a key drawn per process (see namehash.h), so that
// crafted names cannot crowd one shard or bucket.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "broker/namehash.h"
#include "broker/registry.h"
#include "moduleserver_types.h"
#include "moduleserverlib/sync/spinningmutex.h"

namespace ovra::brokermodule {

class ModuleRegister final : public Registry {
 public:
  // At most `maxRecords` names are held; a new name beyond them is refused.
  explicit ModuleRegister(size_t maxRecords = SIZE_MAX) : maxRecords(maxRecords) {}
  ModuleRegister(const ModuleRegister&) = delete;
  ModuleRegister& operator=(const ModuleRegister&) = delete;

  // As Registry. When memory runs out it throws std::bad_alloc and an earlier
  // record stays as it was.
  bool Store(const ModuleConnectionInfo& info) override;

  bool Find(const std::string& name, ModuleConnectionInfo& out) const override;
  void Remove(const std::string& name) override;

  // While others write, a count taken shard by shard.
  size_t Size() const override;

  size_t MaxRecords() const override { return maxRecords; }

 private:
  // A name with its hash, computed once per operation for both the shard and
  // the lookup inside it.
  struct HashedName {
    explicit HashedName(std::string_view name) : name(name), hash(HashName(name)) {}
    std::string_view name;
    size_t hash;
  };

  // Hash and equality of records by their exact name bytes; hashed names look
  // up records without building one.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(const HashedName& key) const { return key.hash; }
    size_t operator()(const ModuleConnectionInfo& info) const { return HashName(info.name); }
  };
  struct SameName {
    using is_transparent = void;
    static std::string_view Name(const HashedName& key) { return key.name; }
    static std::string_view Name(const ModuleConnectionInfo& info) { return info.name; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return Name(a) == Name(b); }
  };
  using Records = std::unordered_set<ModuleConnectionInfo, NameHash, SameName>;

  struct Shard {
    mutable moduleserverlib::SpinningMutex lock;
    Records records GUARDED_BY(lock);
  };

  static constexpr size_t kShards = 64;

  // Counts a new record in, unless the register is full.
  bool Reserve();

  Shard& ShardOf(const HashedName& key);
  const Shard& ShardOf(const HashedName& key) const;

  const size_t maxRecords;
  std::atomic<size_t> recordCount{0};  // held and reserved records, at most maxRecords
  std::array<Shard, kShards> shards;
};

}  // namespace ovra::brokermodule
