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
//
// With a time to live, time is cut into sweep periods (kSweepsPerTtl per
// time to live). Store gives a record the period its time to live ends in,
// and each shard counts its records per period, so that the register's
// sweeper thread (started only then) learns from the counts alone how many
// records are due, once per period, and scans only the shards that hold due
// ones. A record goes within two periods (a quarter of the time to live)
// after its time to live ended. An ExpiryPause may hold the drops back; the
// listener hears of each drop, pause and resumption. Find never looks at
// expiry; without a time to live Store reads no clock and counts nothing.
//
// Given a ChangeFeed, the register publishes each change there under the
// lock of the record's shard, so a name's changes come in the order they
// were made: a new or different record, a removal, an expiry (a record
// stored again unchanged is no change).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "broker/changefeed.h"
#include "broker/expirypause.h"
#include "broker/memory/namehash.h"
#include "broker/registry.h"
#include "moduleserver_types.h"
#include "moduleserver/sync/clock.h"
#include "moduleserver/sync/mutex.h"
#include "moduleserverlib/sync/periodicthread.h"
#include "moduleserver/sync/spinningmutex.h"

namespace ovra::brokermodule {

class ModuleRegister final : public Registry {
 public:
  // At most `maxRecords` names are held; a new name beyond them is refused.
  // A `ttl` above zero expires records not stored again within it, under
  // the pause rule `pause`; zero keeps them until removed.
  // Changes go to `feed` when there is one. Expiry goes by `clock`.
  explicit ModuleRegister(size_t maxRecords = SIZE_MAX,
                          std::chrono::milliseconds ttl = std::chrono::milliseconds::zero(),
                          ExpiryPauseRule pause = {}, std::unique_ptr<ChangeFeed> feed = nullptr,
                          const moduleserverlib::Clock& clock = moduleserverlib::Clock::Steady());
  ~ModuleRegister() override;  // stops and joins the sweeper first
  ModuleRegister(const ModuleRegister&) = delete;
  ModuleRegister& operator=(const ModuleRegister&) = delete;

  // As Registry. When memory runs out it throws std::bad_alloc and an earlier
  // record stays as it was.
  bool Store(const ModuleConnectionInfo& info) override;

  bool Find(const std::string& name, ModuleConnectionInfo& out) const override;
  void Remove(const std::string& name) override;
  bool RemoveAt(const std::string& name, const std::string& host, int32_t port) override;

  // While others write, a count taken shard by shard.
  size_t Size() const override;

  size_t MaxRecords() const override { return maxRecords; }

  void SetExpiryListener(ExpiryListener* listener) override;

  // Scans the shards one after another, each under its lock, keeping at most
  // limit + 1 candidates, so a page costs memory for its own records only.
  std::vector<ModuleConnectionInfo> List(const std::string& prefix, const std::string& after,
                                         size_t limit, bool& more) const override;

  ChangeFeed* Changes() const override { return feed.get(); }

 private:
  using Period = int64_t;  // a sweep period, counted from the clock's epoch

  // The period of a record without a time to live.
  static constexpr Period kNever = INT64_MAX;

  // A record and the period its time to live ends in, which is renewed in
  // place (it is no part of the key).
  struct Entry {
    ModuleConnectionInfo info;
    mutable Period expiry;
  };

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
    size_t operator()(const Entry& entry) const { return HashName(entry.info.name); }
  };
  struct SameName {
    using is_transparent = void;
    static std::string_view Name(const HashedName& key) { return key.name; }
    static std::string_view Name(const Entry& entry) { return entry.info.name; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return Name(a) == Name(b); }
  };
  using Records = std::unordered_set<Entry, NameHash, SameName>;

  struct Shard {
    mutable moduleserverlib::SpinningMutex lock;
    Records records GUARDED_BY(lock);
    // Records per expiry period, except kNever.
    std::map<Period, size_t> byExpiry GUARDED_BY(lock);
  };

  static constexpr size_t kShards = 64;

  // Counts a new record in, unless the register is full.
  bool Reserve();

  Shard& ShardOf(const HashedName& key);
  const Shard& ShardOf(const HashedName& key) const;

  // The period of `time`; the expiry period of a record stored now.
  Period PeriodOf(moduleserverlib::Clock::TimePoint time) const;
  Period Expiry() const;

  // Count a record of `expiry` in and out of the shard's byExpiry; CountIn
  // may throw std::bad_alloc.
  static void CountIn(Shard& shard, Period expiry) REQUIRES(shard.lock);
  static void CountOut(Shard& shard, Period expiry) REQUIRES(shard.lock);
  // The records of the shard whose period ended before `now`.
  static size_t DueIn(const Shard& shard, Period now) REQUIRES(shard.lock);

  // Erases the record of `name`; with a `host`, only while it has that
  // host and `port`. True when it erased it.
  bool Erase(const std::string& name, const std::string* host, int32_t port);

  // The sweeper's run: drops the due records unless the pause holds them,
  // and reports it.
  void Sweep();
  // Counts the records held and the due ones.
  void CountDue(Period now, size_t& due, size_t& held) const;
  // Takes the due records out of `shard`.
  std::vector<Records::node_type> TakeExpired(Shard& shard, Period now);
  // Runs `tell` on the listener, if any, under listenerLock.
  template <class Tell>
  void Report(Tell&& tell);

  const size_t maxRecords;
  const moduleserverlib::Clock& clock;
  const std::chrono::milliseconds ttl;
  const std::chrono::milliseconds period;  // of the sweeps; zero without a time to live
  std::atomic<size_t> recordCount{0};  // held and reserved records, at most maxRecords
  std::array<Shard, kShards> shards;

  const std::unique_ptr<ChangeFeed> feed;  // may be null

  ExpiryPause pause;  // the sweeper's own

  moduleserverlib::Mutex listenerLock;  // held while the listener is told
  ExpiryListener* listener GUARDED_BY(listenerLock) = nullptr;

  std::unique_ptr<moduleserverlib::PeriodicThread> sweeper;  // only with a time to live; declared last
};

}  // namespace ovra::brokermodule
