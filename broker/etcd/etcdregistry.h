// EtcdRegistry: a Registry replicated through an etcd v3 cluster, so that
// several brokers on one key prefix serve one registry. Stores and removes
// go to a bounded queue of pending writes, which a few writer threads commit
// to the cluster in batches (key = prefix + name, value = the record in
// Thrift binary form), several batches at once and the writes of one name in
// the order received (pendingwrites.h); lookups are served from a local in-memory copy, which a
// watcher thread keeps current: it reads the whole prefix, then follows an
// etcd watch from that read's revision, and reads again when the watch is
// lost or its revision was compacted. A lookup therefore never waits on the
// cluster, and sees a write once the cluster has committed it and the watch
// has delivered it. A store or remove waits (at most the call time-out, and
// not while the cluster cannot commit) until then, so that a caller finds
// its own write at this broker as soon as the call returns.
//
// With a time to live, every record is written under a lease that the
// cluster expires, so all brokers see the same expiry and a record outlives
// the broker that wrote it. Records written within one second share a lease;
// a record expires between ttl and ttl + 2 s after it was committed.
//
// While the cluster cannot commit, lookups answer from the local copy and
// writes wait in the queue, to be committed once it can again; the change of
// state is logged once each way, and the number of pending writes every 10 s
// meanwhile. A write beyond the queue's capacity is refused, logged as a
// WARNING and counted. The destructor gives pending writes up to 2 s to be
// committed while the cluster commits; those left are dropped.
//
// Thread safe as Registry asks. The constructor waits (a bounded time) for
// the first read of the prefix, so a broker starts with the whole registry;
// the destructor stops and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "broker/etcd/etcdclient.h"
#include "broker/etcd/pendingwrites.h"
#include "broker/moduleregister.h"
#include "broker/registry.h"
#include "moduleserverlib/diagnostics/logger.h"
#include "moduleserverlib/sync/mutex.h"

namespace ovra::brokermodule {

struct EtcdSettings {
  std::vector<std::string> endpoints{"127.0.0.1:2379"};
  std::string prefix = "/brokermodule/";
  std::chrono::milliseconds ttl{0};  // 0: records stay until removed
  size_t maxRecords = SIZE_MAX;
  size_t maxPending = 100'000;
  std::chrono::milliseconds callTimeout{1000};  // of each call to the cluster
  std::chrono::milliseconds startWait{5000};    // for the first read
};

class EtcdRegistry final : public Registry {
 public:
  EtcdRegistry(EtcdSettings settings, std::shared_ptr<moduleserverlib::Logger> log);
  ~EtcdRegistry() override;
  EtcdRegistry(const EtcdRegistry&) = delete;
  EtcdRegistry& operator=(const EtcdRegistry&) = delete;

  // Queues the write. False when the name is new to the local copy and that
  // holds MaxRecords() names. A write the full queue refuses is logged and
  // counted, and Store returns true: the call was answered.
  bool Store(const ModuleConnectionInfo& info) override;
  bool Find(const std::string& name, ModuleConnectionInfo& out) const override;
  // Queues the removal (refused as Store's write when the queue is full).
  void Remove(const std::string& name) override;
  // The records of the local copy.
  size_t Size() const override { return local.Size(); }
  size_t MaxRecords() const override { return settings.maxRecords; }
  // Pages of the local copy.
  std::vector<ModuleConnectionInfo> List(const std::string& prefix, const std::string& after,
                                         size_t limit, bool& more) const override {
    return local.List(prefix, after, limit, more);
  }
  // Why lookups may be behind the cluster: not read yet, the watch lost, or
  // writes waiting for the cluster to commit.
  std::string SyncProblem() const override;

  size_t Pending() const { return pending.Size(); }
  size_t Refused() const { return refused.load(std::memory_order_relaxed); }
  // True once the local copy has been read from the cluster at least once.
  bool Synced() const;

 private:
  void Log(int severity, const std::string& text) const { log->Log(severity, text); }
  void Queue(PendingWrite write);
  // Waits until the write is committed and the local copy holds it, at most
  // the call time-out; not while stalled or not following.
  void AwaitApplied(WriteOutcome& outcome);
  // Wakes every caller waiting for its write.
  void WakeAll() REQUIRES(stateLock);
  // Sleeps up to `limit`; false once the registry is stopping.
  bool Pause(std::chrono::milliseconds limit);

  // Writer threads.
  void WriteLoop();
  // Commits the batch; the revision the watch will show it at, 0 when it
  // changed nothing.
  int64_t Commit(const std::vector<PendingWrite>& batch);
  void Committed(const std::vector<PendingWrite>& batch, int64_t revision);
  // Notes a failed commit that began when `commitsBefore` commits had been
  // made, and logs the stall once.
  void CommitFailed(const RegistryError& error, uint64_t commitsBefore);
  int64_t CurrentLease();

  // The module name a key under the prefix stands for; nothing for the
  // prefix itself and for names beyond the broker's bound.
  std::optional<std::string> NameOf(const std::string& key) const;

  // Watcher thread.
  void WatchLoop();
  int64_t ReadAll();
  std::string Follow(int64_t revision);
  void Apply(const mvccpb::Event& event);
  void Applied(int64_t revision, bool nowFollowing);
  bool ExpiredLease(int64_t lease);

  const EtcdSettings settings;
  const std::string rangeEnd;
  const std::shared_ptr<moduleserverlib::Logger> log;
  EtcdClient client;
  ModuleRegister local;
  PendingWrites pending;
  std::atomic<size_t> refused{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stalled{false};  // the last commit failed
  std::atomic<uint64_t> commits{0};  // batches committed so far

  // guards watch, synced, the progress below, lastPendingLog, the waiting
  // callers and the outcomes of their writes
  mutable moduleserverlib::Mutex stateLock;
  std::condition_variable_any stateChanged;
  EtcdClient::WatchStream* watch GUARDED_BY(stateLock) = nullptr;
  bool synced GUARDED_BY(stateLock) = false;
  // the local copy holds the cluster up to it
  int64_t appliedRevision GUARDED_BY(stateLock) = 0;
  bool following GUARDED_BY(stateLock) = false;  // the watcher reads the cluster's changes
  std::chrono::steady_clock::time_point lastPendingLog GUARDED_BY(stateLock);  // of a stall
  // Callers waiting for their writes, each woken alone: all of them when the
  // cluster stalls, the watch is lost or the registry stops, and those of
  // committed writes (by the revisions that hold them) as the watch reaches
  // their revision.
  std::unordered_set<WriteOutcome*> waiting GUARDED_BY(stateLock);
  std::multimap<int64_t, WriteOutcome*> awaitingRevision GUARDED_BY(stateLock);

  moduleserverlib::Mutex leaseLock;  // the lease of this second's writes
  int64_t lease GUARDED_BY(leaseLock) = 0;
  std::chrono::steady_clock::time_point leaseGranted GUARDED_BY(leaseLock);

  // Watcher thread only: the names in the local copy with the lease of each
  // one's record (0: none), so that the watch needs no previous values to
  // tell an expiry; and leases seen expired (the latest few).
  std::unordered_map<std::string, int64_t> leases;
  std::vector<int64_t> expiredLeases;

  std::vector<std::thread> writers;
  std::thread watcher;
};

}  // namespace ovra::brokermodule
