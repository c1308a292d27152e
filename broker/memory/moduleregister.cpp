/*
 * Stores, looks up, lists and expires module records in hash-selected shards, each behind its own
 * spinning lock. Writers find their shard, change the table, the per-period counts and the shared
 * record count together, and publish to the feed before letting the lock go. The sweeper thread
 * reads the counts first and takes records out only when some are due and the pause allows it. The
 * counts in byExpiry must match the stored expiry of each record, so a step that changes one
 * changes the other under the same lock.
 */
#include "broker/memory/moduleregister.h"

#include <algorithm>
#include <iterator>
#include <queue>

#include "moduleserver/sync/mutex.h"

namespace ovra::brokermodule {

namespace {
using Guard = moduleserverlib::Lock<moduleserverlib::SpinningMutex>;

// The heap order of List. Names are unique in the register, so ties need no further rule.
bool ByName(const ModuleConnectionInfo& a, const ModuleConnectionInfo& b) {
  return a.name < b.name;
}
}  // namespace

namespace {

// Zero stands for no expiry here. The floor of 1 ms keeps a very short positive ttl from rounding
// down to zero, which would switch expiry off.
std::chrono::milliseconds SweepPeriod(std::chrono::milliseconds ttl) {
  if (ttl <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
  return std::max(ttl / static_cast<int>(ExpiryPause::kSweepsPerTtl),
                  std::chrono::milliseconds(1));
}

}  // namespace

ModuleRegister::ModuleRegister(size_t maxRecords, std::chrono::milliseconds ttl,
                               ExpiryPauseRule pause, std::unique_ptr<ChangeFeed> feed,
                               const moduleserverlib::Clock& clock)
    : maxRecords(maxRecords),
      clock(clock),
      ttl(ttl),
      period(SweepPeriod(ttl)),
      feed(std::move(feed)),
      pause(pause) {
  if (period == std::chrono::milliseconds::zero()) return;
  // Started in the constructor's body, once the members that Sweep uses are built.
  sweeper = std::make_unique<moduleserverlib::PeriodicThread>(period, [this] { Sweep(); }, clock);
}

ModuleRegister::~ModuleRegister() { sweeper.reset(); }

ModuleRegister::Shard& ModuleRegister::ShardOf(const HashedName& key) {
  // The shard takes the hash's high bits; the table inside uses it modulo its
  // (prime) bucket count.
  return shards[(key.hash >> 32) % kShards];
}

const ModuleRegister::Shard& ModuleRegister::ShardOf(const HashedName& key) const {
  return const_cast<ModuleRegister*>(this)->ShardOf(key);
}

// Claims one place by compare-and-swap, since writers in different shards share the count. A
// failed exchange reloads `held`, so the limit is tested again: with maxRecords 3 and 2 held, two
// racing writers see one succeed at 3 and the other read 3 and be refused. Relaxed order is
// enough, as the count guards no other data.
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
  const Period expiry = Expiry();
  // The key only views fresh.name, so it must not be used once `fresh` has been moved or swapped
  // away.
  const HashedName key(fresh.name);
  Shard& shard = ShardOf(key);
  Guard guard(shard.lock);
  auto it = shard.records.find(key);
  if (it == shard.records.end()) {
    // Only a new name needs a place. A name already held can be stored again even when the
    // register is full.
    if (!Reserve()) return false;
    try {
      // From here each failure undoes the steps before it, so that neither the period counts nor
      // recordCount keep a record that was never inserted.
      CountIn(shard, expiry);
    } catch (...) {
      recordCount.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
    try {
      shard.records.insert(Entry{std::move(fresh), expiry});
    } catch (...) {
      CountOut(shard, expiry);
      recordCount.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
    // Published from `info`, because `fresh` has been moved into the table.
    if (feed) feed->Record(info.name, &info);
    return true;
  }
  // Counted in before anything changes: that is the one step that may fail.
  CountIn(shard, expiry);
  // `it` still carries the old period. If both periods are equal, the count goes from 1 to 2 and
  // back to 1, so its map entry survives.
  CountOut(shard, it->expiry);
  // Stored records are constant keys: the record is swapped into its own node,
  // which goes back in; the table holds no more records than before, so it
  // does not grow, and nothing here allocates.
  auto node = shard.records.extract(it);
  using std::swap;
  swap(node.value().info, fresh);
  node.value().expiry = expiry;
  shard.records.insert(std::move(node));
  // After the swap `fresh` holds the earlier record, so this compares old with new. A plain
  // renewal moves the expiry but publishes nothing.
  if (feed && !(fresh == info)) feed->Record(info.name, &info);
  return true;
}

bool ModuleRegister::Find(const std::string& name, ModuleConnectionInfo& out) const {
  const HashedName key(name);
  const Shard& shard = ShardOf(key);
  Guard guard(shard.lock);
  auto it = shard.records.find(key);
  if (it == shard.records.end()) {
    // A miss clears `out`, so a caller never reads a record left from an earlier lookup.
    out = ModuleConnectionInfo();
    return false;
  }
  out = it->info;
  return true;
}

void ModuleRegister::Remove(const std::string& name) { Erase(name, nullptr, 0); }

bool ModuleRegister::RemoveAt(const std::string& name, const std::string& host, int32_t port) {
  return Erase(name, &host, port);
}

bool ModuleRegister::Erase(const std::string& name, const std::string* host, int32_t port) {
  const HashedName key(name);
  Shard& shard = ShardOf(key);
  Guard guard(shard.lock);
  auto it = shard.records.find(key);
  if (it == shard.records.end()) return false;
  // Compared under the same lock as the erase, so a module that registered the name again from
  // another host or port in the meantime keeps its record.
  if (host && (it->info.host != *host || it->info.port != port)) return false;
  CountOut(shard, it->expiry);
  shard.records.erase(it);
  recordCount.fetch_sub(1, std::memory_order_relaxed);
  if (feed) feed->Record(name, nullptr);
  return true;
}

// Sums the tables instead of reading recordCount, which also includes places reserved for inserts
// still under way.
size_t ModuleRegister::Size() const {
  size_t size = 0;
  for (const Shard& shard : shards) {
    Guard guard(shard.lock);
    size += shard.records.size();
  }
  return size;
}


// Waits for a report in progress, since Report holds the same lock while it calls the listener.
// Once this returns, the previous listener is not called again.
void ModuleRegister::SetExpiryListener(ExpiryListener* newListener) {
  moduleserverlib::Lock<moduleserverlib::Mutex> guard(listenerLock);
  listener = newListener;
}

// Rounds down to a whole period and needs a period above zero. With a period of 1,000 ms, a time
// of 10,500 ms falls in period 10.
ModuleRegister::Period ModuleRegister::PeriodOf(moduleserverlib::Clock::TimePoint time) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()) / period;
}

// With a ttl of 8,000 ms and a period of 1,000 ms, a record stored at 10,500 ms ends at 18,500 ms
// and gets period 18. It is due from period 19 on, so it never goes before its ttl has passed.
ModuleRegister::Period ModuleRegister::Expiry() const {
  if (period == std::chrono::milliseconds::zero()) return kNever;
  return PeriodOf(clock.Now() + ttl);
}

void ModuleRegister::CountIn(Shard& shard, Period expiry) {
  if (expiry != kNever) ++shard.byExpiry[expiry];
}

// The period must have been counted in before. Entries that reach zero are erased, so the map
// holds only periods that still have records.
void ModuleRegister::CountOut(Shard& shard, Period expiry) {
  if (expiry == kNever) return;
  auto counted = shard.byExpiry.find(expiry);
  if (--counted->second == 0) shard.byExpiry.erase(counted);
}

// The map is sorted by period, so the walk stops at the first one not yet over. With 2 records in
// period 17 and 5 in period 18, `now` = 18 gives 2.
size_t ModuleRegister::DueIn(const Shard& shard, Period now) {
  size_t due = 0;
  for (auto counted = shard.byExpiry.begin();
       counted != shard.byExpiry.end() && counted->first < now; ++counted) {
    due += counted->second;
  }
  return due;
}

// Sweep calls this with no shard locked, so a slow listener does not hold up lookups or
// registrations.
template <class Tell>
void ModuleRegister::Report(Tell&& tell) {
  moduleserverlib::Lock<moduleserverlib::Mutex> guard(listenerLock);
  if (!listener) return;
  try {
    tell(*listener);
  } catch (...) {
    // The listener could not take this report; the next one is told anyway.
  }
}

// Locks one shard at a time, so under concurrent writes the totals are close figures for the pause
// rule, not a snapshot.
void ModuleRegister::CountDue(Period now, size_t& due, size_t& held) const {
  due = 0;
  held = 0;
  for (const Shard& shard : shards) {
    Guard guard(shard.lock);
    held += shard.records.size();
    due += DueIn(shard, now);
  }
}

std::vector<ModuleRegister::Records::node_type> ModuleRegister::TakeExpired(Shard& shard,
                                                                            Period now) {
  std::vector<Records::node_type> expired;
  Guard guard(shard.lock);
  // Counted afresh under this lock, because records may have been renewed or removed since
  // CountDue looked.
  const size_t due = DueIn(shard, now);
  if (due == 0) return expired;
  // Reserved before anything is taken, so that taking cannot fail half way.
  expired.reserve(due);
  for (auto it = shard.records.begin(); it != shard.records.end();) {
    // Extracting a node invalidates its own iterator, so the next one is fetched first.
    auto next = std::next(it);
    if (it->expiry < now) {
      if (feed) feed->Record(it->info.name, nullptr);
      expired.push_back(shard.records.extract(it));
    }
    it = next;
  }
  // lower_bound finds the first period not before `now`, the same cut as the test above, so the
  // counts left match the records left.
  shard.byExpiry.erase(shard.byExpiry.begin(), shard.byExpiry.lower_bound(now));
  recordCount.fetch_sub(expired.size(), std::memory_order_relaxed);
  return expired;
}

void ModuleRegister::Sweep() {
  // Due are the records whose period ended before the current one began.
  const Period now = PeriodOf(clock.Now());
  size_t due = 0;
  size_t held = 0;
  CountDue(now, due, held);
  // Read before Hold, so that the two answers can be compared and only a change is reported, not
  // each sweep of a long pause.
  const bool wasPaused = pause.Paused();
  const bool hold = pause.Hold(due, held);
  if (hold != wasPaused) {
    Report([&](ExpiryListener& told) {
      hold ? told.ExpiryPaused(due, held) : told.ExpiryResumed(due, held);
    });
  }
  if (hold || due == 0) return;
  size_t dropped = 0;
  for (Shard& shard : shards) {
    // The records are told about and freed outside the shard's lock.
    const std::vector<Records::node_type> expired = TakeExpired(shard, now);
    dropped += expired.size();
    for (const Records::node_type& node : expired) {
      Report([&](ExpiryListener& told) { told.Expired(node.value().info); });
    }
  }
  // The number really taken, which can differ from `due` when records changed between the count
  // and the scan.
  pause.Dropped(dropped);
}

// Keeps one candidate more than the page needs, which tells whether another page follows. With
// names a to e, `after` = a and a limit of 2, the heap ends with b, c and d, so the page is b, c
// and `more` is true. The next call passes c as `after`.
std::vector<ModuleConnectionInfo> ModuleRegister::List(const std::string& prefix,
                                                       const std::string& after, size_t limit,
                                                       bool& more) const {
  // The limit + 1 smallest matching names seen so far; the largest on top.
  std::priority_queue<ModuleConnectionInfo, std::vector<ModuleConnectionInfo>, decltype(&ByName)>
      kept(&ByName);
  const size_t keep = limit + 1;
  for (const Shard& shard : shards) {
    Guard guard(shard.lock);
    for (const Entry& entry : shard.records) {
      const ModuleConnectionInfo& record = entry.info;
      if (record.name <= after || !record.name.starts_with(prefix)) continue;
      if (kept.size() == keep) {
        // With the heap full, a name gets in only by displacing the largest one kept.
        if (!(record.name < kept.top().name)) continue;
        kept.pop();
      }
      kept.push(record);
    }
  }
  std::vector<ModuleConnectionInfo> page;
  page.reserve(kept.size());
  // The heap gives up its largest name first, hence the reversal below.
  for (; !kept.empty(); kept.pop()) page.push_back(kept.top());
  std::reverse(page.begin(), page.end());
  more = page.size() > limit;
  if (more) page.pop_back();
  return page;
}

}  // namespace ovra::brokermodule
