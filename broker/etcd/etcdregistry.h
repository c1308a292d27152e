// EtcdRegistry: a Registry replicated through an etcd v3 cluster, so that
// several brokers on one key prefix serve one registry. Stores and removes
// go to a bounded queue of pending writes, which a few writer threads commit
// to the cluster in batches (key = prefix + name, value = the record and the
// write's id, recordvalue.h), several batches at once and the writes of one
// name in the order received (pendingwrites.h). Lookups are served from a
// local in-memory copy, which a watcher thread keeps current: it reads the
// whole prefix, then follows an etcd watch from that read's revision; a lost
// watch is taken up again from the last revision applied (on the next member
// when the lost one failed it), and the prefix is read again only when that
// revision was compacted. A progress thread asks the watch for progress; a
// watch silent past progressTimeout is given up and the member left for the
// next. A lookup never waits on the cluster.
//
// Every write is a Txn conditioned on the key's mod revision in the local
// copy when the write was taken (or its absence), so that a try of it that
// commits late cannot land over a newer write. When the condition fails, the
// write is done if the key holds its own id (an earlier try committed), moves
// on to the key's new state if nothing of it may still commit and its
// caller was not answered yet (the writes were concurrent) or the newer
// value is an earlier write of this registry, and is superseded otherwise:
// it never lands, is logged and counted (a name the cluster removed by
// expiring its lease was changed by no newer write: the write lands after
// the expiry; until the registry can tell whether a removal was an expiry,
// the write is tried again, a few times). A try whose call failed without an
// answer may still commit later; once the key moved on, the watch tells
// whether it did, and a write none of whose tries landed goes on as one
// never tried. A try conditioned on absence would find absence again after
// a later removal, so such tries are also conditioned on the fence, the key
// of the prefix itself: before a write with such a try is tried again, the
// fence is written, and the earlier try can no longer commit. A store or
// remove waits up to
// writeWait until its write is committed and the local copy holds it; past
// that it returns with the write pending. Until a pending write commits or
// is superseded, this registry's Find and List show it.
//
// The broker's own record (settings.own names it) is written under a lease
// of a few seconds that a lease thread keeps alive, so that it goes soon
// after the broker dies; while another broker's record holds the name under
// a lease (that broker lives), the name is left to it. When the cluster
// expires that lease while the broker lives (etcd before 3.4.28 can, when a
// paused leader resumes), the record is written again at once.
//
// Every compactInterval the registry compacts the cluster's history up to
// the revision it had applied one interval before, so that renewals do not
// fill the cluster; a broker whose watch fell further behind reads again.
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
// WARNING and counted. The destructor gives pending writes up to stopWait to
// be committed; those left are named in the log and dropped.
//
// Thread safe as Registry asks. The constructor waits up to startWait for
// the first read of the prefix, so a broker starts with the whole registry;
// until that read, Find and List throw RegistryError. The destructor stops
// and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "broker/changefeed.h"
#include "broker/etcd/etcdclient.h"
#include "broker/etcd/pendingwrites.h"
#include "broker/memory/moduleregister.h"
#include "broker/registry.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/sync/clock.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::brokermodule {

struct EtcdSettings {
  std::vector<std::string> endpoints{"127.0.0.1:2379"};
  std::string prefix = "/brokermodule/";
  std::chrono::milliseconds ttl{0};  // 0: records stay until removed
  size_t maxRecords = SIZE_MAX;
  size_t maxPending = 100'000;
  std::chrono::milliseconds callTimeout{1000};      // of each call to the cluster
  std::chrono::milliseconds startWait{10'000};      // for the first read
  std::chrono::milliseconds writeWait{1000};        // for a write to commit before answering
  std::chrono::milliseconds progressTimeout{2000};  // for the watch to answer a progress request
  std::chrono::milliseconds stopWait{5000};         // for pending writes at destruction
  std::chrono::milliseconds compactInterval{60'000};  // history kept; 0: never compacted
  // The record of this broker's own host, written under a lease the
  // registry keeps alive, and not taken from another live broker.
  std::optional<ModuleConnectionInfo> own;
  ChangeFeedLimits feed;  // of the changes watchers see
};


class EtcdRegistry final : public Registry {
 public:
  // Its pauses, lease buckets, stall log and the watch's progress go by
  // `clock`; its bounded waits for the cluster (startWait, writeWait,
  // stopWait) by the steady clock.
  EtcdRegistry(EtcdSettings settings, std::shared_ptr<moduleserverlib::Logger> log,
               const moduleserverlib::Clock& clock = moduleserverlib::Clock::Steady());
  ~EtcdRegistry() override;
  EtcdRegistry(const EtcdRegistry&) = delete;
  EtcdRegistry& operator=(const EtcdRegistry&) = delete;

  // Queues the write. False when the name is new to the local copy and that
  // holds MaxRecords() names. A write the full queue refuses is logged and
  // counted, and Store returns true: the call was answered. Without a time
  // to live, a record equal to the one held and not pending writes nothing
  // while the watch follows the cluster.
  bool Store(const ModuleConnectionInfo& info) override;
  bool Find(const std::string& name, ModuleConnectionInfo& out) const override;
  // Queues the removal (refused as Store's write when the queue is full).
  void Remove(const std::string& name) override;
  // Queues a removal conditioned on the key's state in the local copy, when
  // that holds the name at `host`:`port`; a newer write to the name (here or
  // at another broker) supersedes it.
  bool RemoveAt(const std::string& name, const std::string& host, int32_t port) override;
  // The records of the local copy.
  size_t Size() const override { return local.Size(); }
  size_t MaxRecords() const override { return settings.maxRecords; }
  // Pages of the local copy with this registry's pending writes.
  std::vector<ModuleConnectionInfo> List(const std::string& prefix, const std::string& after,
                                         size_t limit, bool& more) const override;
  // Why lookups may be behind the cluster: not read yet, the watch lost, or
  // writes waiting for the cluster to commit.
  std::string SyncProblem() const override;

  size_t Pending() const { return pending.Size(); }
  size_t Refused() const { return refused.load(std::memory_order_relaxed); }
  size_t Superseded() const { return superseded.load(std::memory_order_relaxed); }
  BackendCounters Backend() const override;
  // The changes the watch applied to the local copy, at etcd's revisions, so
  // a watcher may go on at another broker of the prefix.
  ChangeFeed* Changes() const override { return feed.get(); }
  // True once the local copy has been read from the cluster at least once.
  bool Synced() const;

 private:
  // A pending write as lookups at this registry see it; `sequence` tells
  // which write of the name it is.
  struct Shadow {
    uint64_t sequence = 0;
    std::optional<ModuleConnectionInfo> record;  // empty: removed
  };
  // A committed (or superseded) write whose caller or shadow waits for the
  // local copy to reach its revision (or the one that superseded it).
  struct Awaited {
    std::shared_ptr<WriteOutcome> outcome;
    std::string name;
    uint64_t sequence = 0;
  };
  // The state of a key in the local copy.
  struct KeyState {
    int64_t modRevision = 0;
    int64_t lease = 0;  // 0: none
    size_t address = 0;  // AddressKey of the record it holds; 0: none
  };
  // How a write whose condition failed goes on.
  enum class Resolution { kRetry, kDone, kSuperseded };
  // What one failed Txn learnt from the watch about its uncertain writes.
  struct Settlement {
    bool asked = false;
    bool settled = false;  // the watch brought every landing so far
    uint64_t reads = 0;    // whole reads of the prefix by then
  };
  // A write not yet committed or superseded, as the watch saw it.
  struct Unresolved {
    int64_t landedAt = 0;  // the revision a try of it landed at; 0: none seen
    uint64_t readsWhenQueued = 0;  // `reads` when it was queued
  };

  void Log(int severity, const std::string& text) const { log->Log(severity, text); }
  // Queues the write and waits for it as AwaitApplied does.
  void Queue(PendingWrite write);
  // Queues the write; its outcome, or null when the queue refused it.
  std::shared_ptr<WriteOutcome> Enqueue(PendingWrite write);
  // True when storing `info` over `existing` (held, no write of it pending)
  // writes nothing: it changes nothing (and the watch follows, and no lease
  // needs renewing), or it would take the own name from another live broker.
  bool Skipped(const ModuleConnectionInfo& info, const ModuleConnectionInfo& existing);
  // Waits until the write is committed and the local copy holds it, or it
  // was superseded, at most writeWait.
  void AwaitApplied(WriteOutcome& outcome);
  // The pending write of `name` lookups see, if any.
  std::optional<Shadow> ShadowOf(const std::string& name) const;
  void DropShadow(const std::string& name, uint64_t sequence) REQUIRES(stateLock);
  // Sleeps up to `limit`; false once the registry is stopping.
  bool Pause(std::chrono::milliseconds limit);
  std::string WriteId(const PendingWrite& write) const;

  // Writer threads.
  void WriteLoop();
  // Commits the batch, trying again the writes whose condition failed on
  // another write's; throws RegistryError with the writes not yet resolved
  // left in `batch`.
  void Commit(std::vector<PendingWrite>& batch);
  // The batch as one Txn; `fenceUsed` is the fence its tries conditioned on
  // absence compare with (-1: none in the batch).
  etcdserverpb::TxnRequest Conditioned(const std::vector<PendingWrite>& batch, int64_t& fenceUsed);
  // Writes the fence unless it is past every live try of the batch already.
  void FenceOff(const std::vector<PendingWrite>& batch);
  // Writes the fence; the revision it was written at.
  int64_t WriteFence();
  void AdoptFence(int64_t revision);
  // `current` is what the key holds at `failedAt`, the revision the failed
  // Txn read.
  Resolution Resolve(PendingWrite& write, const mvccpb::KeyValue* current, int64_t failedAt,
                     Settlement& settlement, int64_t& revision);
  // True once the watch has brought every landing of the tries made so
  // far; asked at most once per failed Txn, it waits a while for the watch.
  bool Settle(Settlement& settlement);
  // After Settle: true when it is known whether a try of the write landed
  // (`landedAt`, 0 when none did).
  bool LandedAt(const PendingWrite& write, const Settlement& settlement, int64_t& landedAt);
  void Resolved(const PendingWrite& write) REQUIRES(stateLock);
  void Committed(const std::vector<PendingWrite>& batch, int64_t revision);
  // `current` is what the key holds at `failedAt`.
  void Supersede(const PendingWrite& write, const mvccpb::KeyValue* current, int64_t failedAt);
  // Notes a failed commit that began when `commitsBefore` commits had been
  // made, and logs the stall once.
  void CommitFailed(const RegistryError& error, uint64_t commitsBefore);
  int64_t CurrentLease();
  int64_t OwnLease();
  bool IsOwn(const std::string& name) const { return settings.own && name == settings.own->name; }
  // True when `record` is another broker's own record under a live lease.
  bool HeldByOther(const ModuleConnectionInfo& record, int64_t lease) const;

  // Lease thread: keeps the own record's lease alive.
  void LeaseLoop();
  // Compaction thread.
  void CompactLoop();

  // The module name a key under the prefix stands for; nothing for the
  // prefix itself and for names beyond the broker's bound.
  std::optional<std::string> NameOf(const std::string& key) const;

  // Watcher thread.
  void WatchLoop();
  int64_t ReadAll();
  // Follows the watch from after `revision` until it ends; why it ended,
  // and whether the prefix must be read again (`revision` was compacted).
  std::string Follow(int64_t revision, bool& readAgain);
  // Applies `event` to the local copy; what it changed goes to `changes`.
  void Apply(const mvccpb::Event& event, std::vector<RegistryChange>& changes);
  // Marks the local copy current at `revision`, and logs the return of a
  // lost watch.
  void Following(int64_t revision);
  // Notes a landing of a try of one of this registry's writes.
  void Landed(const std::string& writeId, int64_t revision);
  // Writes the own record again after the cluster expired it.
  void Restore(const ModuleConnectionInfo& record, int64_t lease);
  void Applied(int64_t revision, bool nowFollowing);
  // Whether the lease has expired; nothing when the cluster cannot tell.
  std::optional<bool> ExpiredLease(int64_t lease);
  // The name's key was deleted at `revision`.
  void Forget(const std::string& name, int64_t revision, std::vector<RegistryChange>& changes);
  // Writer threads: whether the name is absent because the cluster expired
  // its lease; nothing while that cannot be told (its lease is asked about
  // when the watcher could not).
  std::optional<bool> RemovedByExpiry(const std::string& name);
  // True when the name is absent because of a removal this registry committed.
  bool RemovedByOwnWrite(const std::string& name) const;

  // Progress thread.
  void ProgressLoop();

  const EtcdSettings settings;
  const std::string rangeEnd;
  const std::string idPrefix;  // of this registry's write ids
  const std::shared_ptr<moduleserverlib::Logger> log;
  const moduleserverlib::Clock& clock;
  EtcdClient client;
  ModuleRegister local;
  const std::unique_ptr<ChangeFeed> feed;  // at etcd's revisions, from the watch
  PendingWrites pending;
  std::atomic<size_t> refused{0};
  std::atomic<size_t> superseded{0};
  std::atomic<size_t> watchLosses{0};
  std::atomic<size_t> spaceAlarms{0};
  std::stop_source stop;  // requested once the registry stops; ends the pauses
  std::atomic<bool> stalled{false};  // the last commit failed
  std::atomic<bool> outOfSpace{false};  // for want of space (etcd's NOSPACE alarm)
  std::atomic<uint64_t> commits{0};  // batches committed so far
  std::atomic<size_t> shadowCount{0};  // lookups skip the shadows while none
  std::atomic<bool> read{false};       // `synced`, for lookups without the lock
  std::atomic<bool> current{false};    // `following`, likewise

  // guards synced, the progress below, lastPendingLog, the waiting callers,
  // the outcomes of their writes and the shadows
  mutable moduleserverlib::Mutex stateLock;
  std::condition_variable_any stateChanged;
  bool synced GUARDED_BY(stateLock) = false;
  // the local copy holds the cluster up to it
  int64_t appliedRevision GUARDED_BY(stateLock) = 0;
  bool following GUARDED_BY(stateLock) = false;  // the watcher reads the cluster's changes
  std::string lostReason GUARDED_BY(stateLock);  // why it does not, once it did
  moduleserverlib::Clock::TimePoint lastPendingLog GUARDED_BY(stateLock);  // of a stall
  // Callers waiting for their writes, each woken alone when the registry
  // stops; committed writes by the revisions that hold them, until the
  // local copy reaches those.
  std::unordered_set<WriteOutcome*> waiting GUARDED_BY(stateLock);
  std::multimap<int64_t, Awaited> awaitingRevision GUARDED_BY(stateLock);
  std::unordered_map<std::string, Shadow> shadows GUARDED_BY(stateLock);
  // By sequence number, every write queued and not yet resolved.
  std::unordered_map<uint64_t, Unresolved> unresolved GUARDED_BY(stateLock);
  uint64_t reads GUARDED_BY(stateLock) = 0;  // whole reads of the prefix so far
  // Writers waiting in Settle for the local copy to reach a revision.
  int settlingWrites GUARDED_BY(stateLock) = 0;
  std::condition_variable_any revisionApplied;

  // The fence's mod revision, as far as this registry knows.
  moduleserverlib::Mutex fenceLock;
  int64_t fence GUARDED_BY(fenceLock) = 0;

  moduleserverlib::Mutex leaseLock;  // the lease of this second's writes
  int64_t lease GUARDED_BY(leaseLock) = 0;
  int64_t ownLease GUARDED_BY(leaseLock) = 0;  // of the own record; 0: none yet
  moduleserverlib::Clock::TimePoint leaseGranted GUARDED_BY(leaseLock);

  // The keys of the local copy: the watcher writes them, writers and
  // callers read the revision a write is conditioned on.
  mutable moduleserverlib::Mutex keysLock;
  std::unordered_map<std::string, KeyState> keys GUARDED_BY(keysLock);
  // Absent names whose last change was the cluster expiring their lease,
  // not a removal by a broker.
  std::unordered_set<std::string> expired GUARDED_BY(keysLock);
  // Absent names whose record had a lease when it went, not known to have
  // expired or not (the cluster did not answer, or a read found them gone),
  // with that lease.
  std::unordered_map<std::string, int64_t> unclassified GUARDED_BY(keysLock);
  // The revision of each absent name's deletion, as the watch brought it;
  // and of each name's latest removal this registry committed.
  std::unordered_map<std::string, int64_t> removedAt GUARDED_BY(keysLock);
  std::unordered_map<std::string, int64_t> ownRemovals GUARDED_BY(keysLock);
  // Watcher thread only: leases seen expired (the latest few), and whether
  // the watch was lost since it last followed the cluster.
  std::vector<int64_t> expiredLeases;
  bool watchLost = false;

  // guards the watch being followed and what was heard from it
  moduleserverlib::Mutex watchLock;
  EtcdClient::WatchStream* watch GUARDED_BY(watchLock) = nullptr;
  moduleserverlib::Clock::TimePoint heard GUARDED_BY(watchLock);   // its last response
  moduleserverlib::Clock::TimePoint asked GUARDED_BY(watchLock);   // the last progress request
  bool silent GUARDED_BY(watchLock) = false;  // given up for want of progress

  std::vector<std::thread> writers;
  std::thread watcher;
  std::thread progress;
  std::thread leaseKeeper;
  std::thread compactor;
};

}  // namespace ovra::brokermodule
