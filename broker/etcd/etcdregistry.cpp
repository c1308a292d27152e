#include "broker/etcd/etcdregistry.h"

#include <algorithm>
#include <string_view>

#include "broker/etcd/recordvalue.h"
#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/requestid.h"
#include "moduleserver/wire/records.h"

namespace ovra::brokermodule {

namespace {

using moduleserverlib::EscapeForLog;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t kBatchWrites = 128;  // etcd's default bound on the operations of a Txn
// Batches committed at once: enough that writes arriving while one commits
// go out in the next without waiting for it.
constexpr int kWriters = 4;
constexpr int64_t kPageRecords = 1000;
constexpr milliseconds kRetryPause{200};
constexpr milliseconds kPendingLogInterval{10'000};
constexpr size_t kRefusalLogInterval = 1000;
constexpr size_t kExpiredLeasesKept = 16;
// How often a write moves on to a newer state of its key, or waits for the
// watch to tell whether an earlier try of it landed, before it counts as
// superseded, so that brokers writing one name in a loop (or a watch that
// does not catch up) cannot keep a write going for ever.
constexpr int kMaxRebases = 8;
// The writes a stop names in the log.
constexpr size_t kStopNamesLogged = 20;
// How etcd refuses a write once its space quota is used up.
constexpr const char* kNoSpace = "database space exceeded";
// The own record's lease, renewed every third of it.
constexpr int64_t kOwnLeaseSeconds = 5;
constexpr milliseconds kOwnLeaseRenewal{kOwnLeaseSeconds * 1000 / 3};

std::string Describe(const ModuleConnectionInfo& info) {
  // Appended, not concatenated: GCC 12 warns wrongly about "[" + string.
  std::string text = "[";
  text += EscapeForLog(info.name) + ":" + EscapeForLog(info.host) + ":" +
          std::to_string(info.port) + "]";
  return text;
}

// When a write id of the form WriteId makes was taken; nothing for other
// ids (the registry uuid has four dashes).
std::optional<int64_t> TakenMs(const std::string& writeId) {
  if (std::count(writeId.begin(), writeId.end(), '-') != 6) return std::nullopt;
  const std::string last = writeId.substr(writeId.rfind('-') + 1);
  if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos || last.size() > 18) {
    return std::nullopt;
  }
  return std::stoll(last);
}

// A record's address as KeyState keeps it: a hash, never 0.
size_t AddressKey(const std::string& host, int32_t port) {
  return std::hash<std::string>{}(host + ":" + std::to_string(port)) | 1;
}

}  // namespace

EtcdRegistry::EtcdRegistry(EtcdSettings settings, std::shared_ptr<moduleserverlib::Logger> log,
                           const moduleserverlib::Clock& clock)
    : settings(std::move(settings)),
      rangeEnd(RangeEnd(this->settings.prefix)),
      idPrefix(moduleserverlib::NewRequestId() + "-"),
      log(std::move(log)),
      clock(clock),
      client(this->settings.endpoints, this->settings.callTimeout),
      feed(std::make_unique<ChangeFeed>(0, this->settings.feed, /*futureResets=*/false)),
      pending(this->settings.maxPending) {
  if (!this->log) throw std::invalid_argument("EtcdRegistry needs a logger");
  Log(Severity::INFORMATION_, "Registry on etcd waits up to " +
                                  std::to_string(this->settings.startWait.count()) +
                                  " ms for its first read of the registry");
  for (int i = 0; i < kWriters; ++i) writers.emplace_back([this] { WriteLoop(); });
  watcher = std::thread([this] { WatchLoop(); });
  progress = std::thread([this] { ProgressLoop(); });
  leaseKeeper = std::thread([this] { LeaseLoop(); });
  if (this->settings.compactInterval.count() > 0) compactor = std::thread([this] { CompactLoop(); });
  const auto end = steady_clock::now() + this->settings.startWait;
  moduleserverlib::Lock guard(stateLock);
  while (!synced && stateChanged.wait_until(guard, end) == std::cv_status::no_timeout) {
  }
  if (!synced) {
    Log(Severity::WARNING_, "Registry on etcd has not read the registry within " +
                                std::to_string(this->settings.startWait.count()) +
                                " ms; lookups fail until it has");
  }
}

EtcdRegistry::~EtcdRegistry() {
  // Pending writes are given until stopWait to land (a stopping host
  // unregisters itself last).
  const auto end = steady_clock::now() + settings.stopWait;
  while (pending.Size() > 0 && steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  stop.request_stop();
  pending.Close();
  {
    moduleserverlib::Lock guard(watchLock);
    if (watch) watch->Cancel();
  }
  {
    moduleserverlib::Lock guard(stateLock);
    for (WriteOutcome* outcome : waiting) outcome->changed.notify_one();
  }
  revisionApplied.notify_all();
  for (std::thread& writer : writers) writer.join();
  watcher.join();
  progress.join();
  leaseKeeper.join();
  if (compactor.joinable()) compactor.join();
  std::string names;
  size_t left = 0;
  {
    moduleserverlib::Lock guard(stateLock);
    // A shadow whose write is resolved only waits for the local copy.
    left = unresolved.size();
    size_t named = 0;
    for (const auto& [name, shadow] : shadows) {
      if (!unresolved.count(shadow.sequence)) continue;
      if (named++ == kStopNamesLogged) break;
      names += std::string(names.empty() ? "" : " ") + "[" + EscapeForLog(name) + "]";
    }
  }
  if (left > 0) {
    Log(Severity::WARNING_, "Registry on etcd stops with " + std::to_string(left) +
                                " writes pending; they are dropped: " + names +
                                (left > kStopNamesLogged ? " …" : ""));
  }
}

bool EtcdRegistry::Synced() const {
  moduleserverlib::Lock guard(stateLock);
  return synced;
}

BackendCounters EtcdRegistry::Backend() const {
  return {pending.Size(), Superseded(), watchLosses.load(std::memory_order_relaxed),
          spaceAlarms.load(std::memory_order_relaxed)};
}

std::string EtcdRegistry::SyncProblem() const {
  if (stalled) {
    return std::string(outOfSpace ? "etcd is out of space (NOSPACE alarm)" : "etcd cannot commit") +
           "; " + std::to_string(pending.Size()) + " writes wait";
  }
  moduleserverlib::Lock guard(stateLock);
  if (!synced) return "waiting for the first read of the registry from etcd";
  if (!following) return "the etcd watch is lost (" + lostReason + "); lookups answer from the local copy";
  return {};
}

bool EtcdRegistry::Pause(milliseconds limit) {
  return clock.SleepUntil(clock.Now() + limit, stop.get_token()) && !stop.stop_requested();
}

// `<registry uuid>-<sequence>-<ms when taken>`.
std::string EtcdRegistry::WriteId(const PendingWrite& write) const {
  return idPrefix + std::to_string(write.sequence) + "-" + std::to_string(write.takenMs);
}


bool EtcdRegistry::Store(const ModuleConnectionInfo& info) {
  ModuleConnectionInfo existing;
  const bool held = local.Find(info.name, existing);
  if (local.Size() >= settings.maxRecords && !held) return false;
  if (!held || ShadowOf(info.name) || !Skipped(info, existing)) {
    Queue({info.name, info, 0, nullptr});
  }
  return true;
}

bool EtcdRegistry::Skipped(const ModuleConnectionInfo& info, const ModuleConnectionInfo& existing) {
  if (!IsOwn(info.name)) {
    return existing == info && settings.ttl.count() == 0 && current.load(std::memory_order_acquire);
  }
  int64_t heldLease = 0;
  {
    moduleserverlib::Lock guard(keysLock);
    const auto found = keys.find(info.name);
    if (found != keys.end()) heldLease = found->second.lease;
  }
  if (HeldByOther(existing, heldLease)) {
    Log(Severity::WARNING_, "Registry on etcd: " + Describe(existing) +
                                " is another live broker's record; " + Describe(info) +
                                " does not take the name");
    return true;
  }
  moduleserverlib::Lock guard(leaseLock);
  return existing == info && heldLease != 0 && heldLease == ownLease;
}

std::optional<EtcdRegistry::Shadow> EtcdRegistry::ShadowOf(const std::string& name) const {
  if (shadowCount.load(std::memory_order_acquire) == 0) return std::nullopt;
  moduleserverlib::Lock guard(stateLock);
  const auto found = shadows.find(name);
  if (found == shadows.end()) return std::nullopt;
  return found->second;
}

bool EtcdRegistry::Find(const std::string& name, ModuleConnectionInfo& out) const {
  if (std::optional<Shadow> shadow = ShadowOf(name)) {
    out = shadow->record.value_or(ModuleConnectionInfo());
    return shadow->record.has_value();
  }
  if (!read.load(std::memory_order_acquire)) throw RegistryError("not read from etcd yet");
  return local.Find(name, out);
}

std::vector<ModuleConnectionInfo> EtcdRegistry::List(const std::string& prefix,
                                                     const std::string& after, size_t limit,
                                                     bool& more) const {
  if (!Synced()) throw RegistryError("not read from etcd yet");
  std::vector<ModuleConnectionInfo> page = local.List(prefix, after, limit, more);
  if (shadowCount.load(std::memory_order_acquire) == 0) return page;
  std::map<std::string, ModuleConnectionInfo> merged;
  for (ModuleConnectionInfo& record : page) merged.emplace(record.name, std::move(record));
  {
    moduleserverlib::Lock guard(stateLock);
    for (const auto& [name, shadow] : shadows) {
      // Names past a full page's last come on a later page.
      if (name <= after || name.compare(0, prefix.size(), prefix) != 0) continue;
      if (more && !page.empty() && name > page.back().name) continue;
      if (shadow.record) {
        merged[name] = *shadow.record;
      } else {
        merged.erase(name);
      }
    }
  }
  page.clear();
  for (auto& [name, record] : merged) {
    if (page.size() == limit) {
      more = true;
      break;
    }
    page.push_back(std::move(record));
  }
  return page;
}

void EtcdRegistry::Remove(const std::string& name) { Queue({name, std::nullopt, 0, nullptr}); }

bool EtcdRegistry::RemoveAt(const std::string& name, const std::string& host, int32_t port) {
  PendingWrite write{name, std::nullopt, 0, nullptr};
  write.onlyAtBase = true;
  {
    moduleserverlib::Lock guard(keysLock);
    const auto found = keys.find(name);
    if (found == keys.end() || found->second.address != AddressKey(host, port)) return false;
    write.base = found->second.modRevision;
  }
  Queue(std::move(write));
  return true;
}

void EtcdRegistry::Queue(PendingWrite write) {
  const std::string name = write.name;
  const bool store = write.record.has_value();
  if (const std::shared_ptr<WriteOutcome> outcome = Enqueue(std::move(write))) {
    AwaitApplied(*outcome);
    return;
  }
  const size_t count = refused.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count % kRefusalLogInterval != 1 && kRefusalLogInterval != 1) return;
  Log(Severity::WARNING_, "Registry on etcd: " + std::to_string(pending.Capacity()) +
                              " writes pending, " + (store ? "Register" : "Unregister") + " [" +
                              EscapeForLog(name) + "] refused (" + std::to_string(count) +
                              " refused so far)");
}

std::shared_ptr<WriteOutcome> EtcdRegistry::Enqueue(PendingWrite write) {
  const std::string name = write.name;
  auto outcome = std::make_shared<WriteOutcome>();
  write.outcome = outcome;
  write.takenMs = std::chrono::duration_cast<milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (!write.onlyAtBase) {
    moduleserverlib::Lock guard(keysLock);
    const auto found = keys.find(name);
    write.base = found == keys.end() ? 0 : found->second.modRevision;
  }
  // Under the lock, so that the write's commit finds its shadow.
  moduleserverlib::Lock guard(stateLock);
  Shadow shadow{0, write.record};
  shadow.sequence = pending.Push(std::move(write));
  if (shadow.sequence == 0) return nullptr;
  unresolved[shadow.sequence] = Unresolved{0, reads};
  shadows[name] = std::move(shadow);
  shadowCount.store(shadows.size(), std::memory_order_release);
  return outcome;
}

void EtcdRegistry::AwaitApplied(WriteOutcome& outcome) {
  const auto end = steady_clock::now() + settings.writeWait;
  moduleserverlib::Lock guard(stateLock);
  waiting.insert(&outcome);
  while (!stop.stop_requested() && !outcome.applied && !outcome.superseded &&
         outcome.changed.wait_until(guard, end) == std::cv_status::no_timeout) {
  }
  outcome.answered = !outcome.applied && !outcome.superseded;
  waiting.erase(&outcome);
}

void EtcdRegistry::DropShadow(const std::string& name, uint64_t sequence) {
  const auto found = shadows.find(name);
  if (found == shadows.end() || found->second.sequence != sequence) return;
  shadows.erase(found);
  shadowCount.store(shadows.size(), std::memory_order_release);
}

// ---- Writer thread ----

void EtcdRegistry::WriteLoop() {
  while (!stop.stop_requested()) {
    std::vector<PendingWrite> batch = pending.Take(kBatchWrites, milliseconds(1000));
    if (batch.empty()) continue;
    const uint64_t commitsBefore = commits.load();
    try {
      Commit(batch);
    } catch (const RegistryError& error) {
      pending.Release(batch);
      CommitFailed(error, commitsBefore);
    }
  }
}

void EtcdRegistry::CommitFailed(const RegistryError& error, uint64_t commitsBefore) {
  {
    moduleserverlib::Lock guard(leaseLock);
    lease = 0;  // it may have expired meanwhile
  }
  // Another batch committed while this one failed: the cluster commits, and
  // the batch goes again at once.
  if (commits.load() != commitsBefore) return;
  const bool noSpace = std::string(error.what()).find(kNoSpace) != std::string::npos;
  if (noSpace && !outOfSpace.exchange(true)) {
    spaceAlarms.fetch_add(1, std::memory_order_relaxed);
    Log(Severity::ERROR_, "Registry on etcd: the cluster is out of space (NOSPACE alarm), no broker"
                          " on it commits until an operator compacts, defragments and disarms it");
  }
  const auto now = clock.Now();
  bool stalledNow = false;
  bool logPending = false;
  {
    moduleserverlib::Lock guard(stateLock);
    stalledNow = !stalled.exchange(true);
    if (stalledNow || now - lastPendingLog >= kPendingLogInterval) {
      logPending = !stalledNow;
      lastPendingLog = now;
    }
  }
  if (stalledNow) {
    Log(Severity::WARNING_, "Registry on etcd cannot commit, writes wait (" +
                                std::to_string(pending.Size()) +
                                " pending): " + EscapeForLog(error.what()));
  } else if (logPending) {
    Log(Severity::INFORMATION_, "Registry on etcd still cannot commit (" +
                                    std::to_string(pending.Size()) + " writes pending)");
  }
  Pause(kRetryPause);
}

int64_t EtcdRegistry::CurrentLease() {
  moduleserverlib::Lock guard(leaseLock);
  const auto now = clock.Now();
  if (lease == 0 || now - leaseGranted >= std::chrono::seconds(1)) {
    // Written within the second after the grant, a record lives at least ttl.
    const int64_t seconds = (settings.ttl.count() + 999) / 1000 + 1;
    lease = client.GrantLease(seconds);
    leaseGranted = now;
  }
  return lease;
}

int64_t EtcdRegistry::OwnLease() {
  moduleserverlib::Lock guard(leaseLock);
  if (ownLease == 0) ownLease = client.GrantLease(kOwnLeaseSeconds);
  return ownLease;
}

bool EtcdRegistry::HeldByOther(const ModuleConnectionInfo& record, int64_t recordLease) const {
  return recordLease != 0 &&
         (record.host != settings.own->host || record.port != settings.own->port);
}

void EtcdRegistry::LeaseLoop() {
  while (Pause(kOwnLeaseRenewal)) {
    int64_t id;
    {
      moduleserverlib::Lock guard(leaseLock);
      id = ownLease;
    }
    if (id == 0) continue;
    try {
      if (client.KeepAlive(id) > 0) continue;
    } catch (const RegistryError&) {
      continue;  // tried again at the next renewal
    }
    // Expired: the record went with it, and the next write of it takes a new one.
    moduleserverlib::Lock guard(leaseLock);
    if (ownLease == id) ownLease = 0;
  }
}

void EtcdRegistry::CompactLoop() {
  int64_t previous = 0;  // applied one interval ago
  int64_t compacted = 0;
  while (Pause(settings.compactInterval)) {
    int64_t now;
    {
      moduleserverlib::Lock guard(stateLock);
      now = appliedRevision;
    }
    if (previous > compacted) {
      try {
        client.Compact(previous);
        compacted = previous;
      } catch (const RegistryError& error) {
        // Another broker compacted further already, or the cluster is away.
        if (std::string(error.what()).find("compacted") != std::string::npos) compacted = previous;
      }
    }
    previous = now;
  }
}

void EtcdRegistry::FenceOff(const std::vector<PendingWrite>& batch) {
  int64_t live = -1;
  for (const PendingWrite& write : batch) live = std::max(live, write.liveFence);
  {
    moduleserverlib::Lock guard(fenceLock);
    if (live < fence) return;
  }
  WriteFence();
}

int64_t EtcdRegistry::WriteFence() {
  etcdserverpb::TxnRequest txn;
  etcdserverpb::PutRequest* put = txn.add_success()->mutable_request_put();
  put->set_key(settings.prefix);
  put->set_value(idPrefix);
  const int64_t revision = client.Txn(txn).header().revision();
  AdoptFence(revision);
  return revision;
}

void EtcdRegistry::AdoptFence(int64_t revision) {
  moduleserverlib::Lock guard(fenceLock);
  fence = std::max(fence, revision);
}

etcdserverpb::TxnRequest EtcdRegistry::Conditioned(const std::vector<PendingWrite>& batch,
                                                   int64_t& fenceUsed) {
  etcdserverpb::TxnRequest txn;
  fenceUsed = -1;
  for (const PendingWrite& write : batch) {
    const std::string key = settings.prefix + write.name;
    etcdserverpb::Compare* compare = txn.add_compare();
    compare->set_key(key);
    compare->set_result(etcdserverpb::Compare::EQUAL);
    if (write.base == 0) {
      compare->set_target(etcdserverpb::Compare::VERSION);
      compare->set_version(0);
    } else {
      compare->set_target(etcdserverpb::Compare::MOD);
      compare->set_mod_revision(write.base);
    }
    etcdserverpb::RequestOp* op = txn.add_success();
    if (write.record) {
      etcdserverpb::PutRequest* put = op->mutable_request_put();
      put->set_key(key);
      put->set_value(EncodeRecord(*write.record, WriteId(write)));
      if (IsOwn(write.name)) {
        put->set_lease(OwnLease());
      } else if (settings.ttl.count() > 0) {
        put->set_lease(CurrentLease());
      }
    } else {
      op->mutable_request_delete_range()->set_key(key);
    }
    // When a condition fails, the batch reads what each key holds.
    txn.add_failure()->mutable_request_range()->set_key(key);
  }
  if (std::any_of(batch.begin(), batch.end(), [](const PendingWrite& w) { return w.base == 0; })) {
    {
      moduleserverlib::Lock guard(fenceLock);
      fenceUsed = fence;
    }
    etcdserverpb::Compare* compare = txn.add_compare();
    compare->set_key(settings.prefix);
    compare->set_result(etcdserverpb::Compare::EQUAL);
    compare->set_target(etcdserverpb::Compare::MOD);
    compare->set_mod_revision(fenceUsed);
    txn.add_failure()->mutable_request_range()->set_key(settings.prefix);
  }
  return txn;
}

void EtcdRegistry::Commit(std::vector<PendingWrite>& batch) {
  while (!batch.empty()) {
    FenceOff(batch);
    int64_t fenceUsed;
    const etcdserverpb::TxnRequest txn = Conditioned(batch, fenceUsed);
    etcdserverpb::TxnResponse response;
    try {
      response = client.Txn(txn);
    } catch (const RegistryError&) {
      // The tries may still commit later.
      for (PendingWrite& write : batch) {
        write.uncertain = true;
        if (write.base == 0) write.liveFence = fenceUsed;
      }
      throw;
    }
    if (response.succeeded()) {
      // A batch of removals of absent names makes no revision and no event.
      const bool changed = std::any_of(
          response.responses().begin(), response.responses().end(),
          [](const etcdserverpb::ResponseOp& op) {
            return !op.has_response_delete_range() || op.response_delete_range().deleted() > 0;
          });
      Committed(batch, changed ? response.header().revision() : 0);
      batch.clear();
      return;
    }
    const int batchSize = static_cast<int>(batch.size());
    if (fenceUsed >= 0 && response.responses_size() > batchSize) {
      const etcdserverpb::RangeResponse& range = response.responses(batchSize).response_range();
      if (range.kvs_size() > 0) AdoptFence(range.kvs(0).mod_revision());
    }
    // The revision the failed Txn read the keys at.
    const int64_t failedAt = response.header().revision();
    std::vector<PendingWrite> again;
    Settlement settlement;
    for (int i = 0; i < batchSize; ++i) {
      PendingWrite& write = batch[static_cast<size_t>(i)];
      const etcdserverpb::RangeResponse* range =
          i < response.responses_size() ? &response.responses(i).response_range() : nullptr;
      const mvccpb::KeyValue* current = range && range->kvs_size() > 0 ? &range->kvs(0) : nullptr;
      int64_t revision = 0;
      switch (Resolve(write, current, failedAt, settlement, revision)) {
        case Resolution::kRetry:
          again.push_back(std::move(write));
          break;
        case Resolution::kDone:
          Committed({write}, revision);
          break;
        case Resolution::kSuperseded:
          Supersede(write, current, failedAt);
          break;
      }
    }
    batch = std::move(again);
  }
}

EtcdRegistry::Resolution EtcdRegistry::Resolve(PendingWrite& write,
                                               const mvccpb::KeyValue* current, int64_t failedAt,
                                               Settlement& settlement, int64_t& revision) {
  const int64_t now = current ? current->mod_revision() : 0;
  // Its own condition held: another write of the batch failed the Txn.
  if (now == write.base) return Resolution::kRetry;
  std::optional<StoredRecord> stored;
  if (current) stored = DecodeValue(write.name, current->value());
  // An earlier try committed.
  if (write.record && stored && stored->writeId == WriteId(write)) {
    revision = now;
    return Resolution::kDone;
  }
  // Removed already: done once the local copy has the removal too.
  if (!write.record && !current) {
    revision = failedAt;
    return Resolution::kDone;
  }
  if (write.onlyAtBase) return Resolution::kSuperseded;
  if (write.record && IsOwn(write.name) && stored && current &&
      HeldByOther(stored->record, current->lease())) {
    return Resolution::kSuperseded;
  }
  // None of its earlier tries can commit any more (the key moved past their
  // base, the fence past their absence): once the watch tells whether one
  // did, the write is done or goes on as if never tried. Until the watch
  // has caught up, the write is tried again, a few times.
  int64_t landedAt = 0;
  if (write.uncertain && !Settle(settlement) && ++write.rebases < kMaxRebases) {
    return Resolution::kRetry;
  }
  if (write.uncertain && settlement.settled && LandedAt(write, settlement, landedAt)) {
    if (landedAt > 0) {
      revision = landedAt;
      return Resolution::kDone;
    }
    write.uncertain = false;
    write.liveFence = -1;
  }
  // A record the cluster expired is no newer write: once the watch shows
  // that the name's removal was an expiry, a store lands after it.
  // So is an earlier removal of this registry, which the write was taken
  // after.
  bool causeUnknown = false;
  if (write.record && !current && write.rebases < kMaxRebases) {
    const bool settled = Settle(settlement);
    const std::optional<bool> expiry = settled ? RemovedByExpiry(write.name) : std::nullopt;
    if (expiry.value_or(false) || (settled && RemovedByOwnWrite(write.name))) {
      write.base = 0;
      ++write.rebases;
      return Resolution::kRetry;
    }
    causeUnknown = !expiry;
  }
  // The key changed since the write was taken. An earlier write of this
  // registry is older than this one; another's write, committed while this
  // one's caller still waits and no try of it can land later, is concurrent
  // with it: in both cases the write lands after it.
  const bool ours = stored && stored->writeId.compare(0, idPrefix.size(), idPrefix) == 0;
  bool answered = false;
  if (write.outcome) {
    moduleserverlib::Lock guard(stateLock);
    answered = write.outcome->answered;
  }
  // A value taken before this write (by the clocks of the brokers) is older
  // than it, though this broker's copy did not hold it yet when it took the
  // write: the write lands after it.
  const std::optional<int64_t> currentTaken = stored ? TakenMs(stored->writeId) : std::nullopt;
  const bool older = currentTaken && *currentTaken < write.takenMs;
  if ((ours || (!write.uncertain && (!answered || older))) && write.rebases < kMaxRebases) {
    write.base = now;
    ++write.rebases;
    return Resolution::kRetry;
  }
  // Until it is known whether the removal was an expiry (the watch has not
  // brought it, or the lease could not be asked about), the write is tried
  // again, a few times.
  if (causeUnknown) {
    ++write.rebases;
    return Resolution::kRetry;
  }
  return Resolution::kSuperseded;
}

bool EtcdRegistry::Settle(Settlement& settlement) {
  if (settlement.asked) return settlement.settled;
  settlement.asked = true;
  // The fence, written now, is an event under the prefix after every try so
  // far: once the watch has brought it, it has brought every landing.
  int64_t marker;
  try {
    marker = WriteFence();
  } catch (const RegistryError&) {
    return false;
  }
  const auto end = steady_clock::now() + settings.progressTimeout;
  moduleserverlib::Lock guard(stateLock);
  ++settlingWrites;
  while (appliedRevision < marker && !stop.stop_requested() &&
         revisionApplied.wait_until(guard, end) == std::cv_status::no_timeout) {
  }
  --settlingWrites;
  settlement.settled = appliedRevision >= marker;
  settlement.reads = reads;
  return settlement.settled;
}

bool EtcdRegistry::LandedAt(const PendingWrite& write, const Settlement& settlement,
                            int64_t& landedAt) {
  moduleserverlib::Lock guard(stateLock);
  const auto found = unresolved.find(write.sequence);
  // A whole read since it was queued may have missed a landing overwritten
  // before that read.
  if (found == unresolved.end() || found->second.readsWhenQueued != settlement.reads) return false;
  landedAt = found->second.landedAt;
  return true;
}

void EtcdRegistry::Resolved(const PendingWrite& write) { unresolved.erase(write.sequence); }

void EtcdRegistry::Committed(const std::vector<PendingWrite>& batch, int64_t revision) {
  commits.fetch_add(1);
  pending.Done(batch);
  if (revision != 0) {
    moduleserverlib::Lock guard(keysLock);
    for (const PendingWrite& write : batch) {
      if (!write.record) ownRemovals[write.name] = revision;
    }
  }
  {
    moduleserverlib::Lock guard(stateLock);
    for (const PendingWrite& write : batch) {
      Resolved(write);
      if (revision == 0 || revision <= appliedRevision) {
        DropShadow(write.name, write.sequence);
        if (!write.outcome) continue;
        write.outcome->committed = write.outcome->applied = true;
        write.outcome->revision = revision;
        write.outcome->changed.notify_one();
      } else {
        if (write.outcome) {
          write.outcome->committed = true;
          write.outcome->revision = revision;
        }
        awaitingRevision.emplace(revision, Awaited{write.outcome, write.name, write.sequence});
      }
    }
  }
  outOfSpace.store(false);
  if (stalled.exchange(false)) {
    Log(Severity::INFORMATION_, "Registry on etcd commits again (" +
                                    std::to_string(pending.Size()) + " writes pending)");
  }
}

void EtcdRegistry::Supersede(const PendingWrite& write, const mvccpb::KeyValue* current,
                             int64_t failedAt) {
  pending.Done({write});
  {
    moduleserverlib::Lock guard(stateLock);
    Resolved(write);
    // Until the local copy has what superseded the write, lookups here see
    // that instead of the write.
    const int64_t until = current ? current->mod_revision() : failedAt;
    const auto shadow = shadows.find(write.name);
    if (until > appliedRevision && shadow != shadows.end() &&
        shadow->second.sequence == write.sequence) {
      shadow->second.record =
          current ? DecodeRecord(write.name, current->value()) : std::nullopt;
      awaitingRevision.emplace(until, Awaited{nullptr, write.name, write.sequence});
    } else {
      DropShadow(write.name, write.sequence);
    }
    if (write.outcome) {
      write.outcome->superseded = true;
      write.outcome->changed.notify_one();
    }
  }
  const size_t count = superseded.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string what = write.record ? "Register " + Describe(*write.record)
                                        : "Unregister [" + EscapeForLog(write.name) + "]";
  const std::string newer = current ? "written at revision " + std::to_string(current->mod_revision())
                                    : "removed";
  Log(Severity::WARNING_, "Registry on etcd: " + what + " superseded, the name was " + newer +
                              " meanwhile; it is not written (" + std::to_string(count) +
                              " superseded so far)");
}

// ---- Progress thread ----

void EtcdRegistry::ProgressLoop() {
  while (Pause(settings.progressTimeout / 4)) {
    moduleserverlib::Lock guard(watchLock);
    if (!watch || silent) continue;
    // Asked a while after the last response, a member that answers keeps
    // the watch within progressTimeout of being heard.
    const auto now = clock.Now();
    if (asked > heard && now - heard >= settings.progressTimeout) {
      silent = true;
      watch->Cancel();
      continue;
    }
    if (asked > heard || now - heard < settings.progressTimeout / 4) continue;
    asked = now;
    watch->RequestProgress();
  }
}

// ---- Watcher thread ----

void EtcdRegistry::WatchLoop() {
  bool readAgain = true;
  while (!stop.stop_requested()) {
    std::string reason;
    try {
      int64_t revision;
      if (readAgain) {
        revision = ReadAll();
        readAgain = false;
      } else {
        moduleserverlib::Lock guard(stateLock);
        revision = appliedRevision;
      }
      reason = Follow(revision, readAgain);
    } catch (const RegistryError& error) {
      reason = error.what();
    }
    {
      moduleserverlib::Lock guard(stateLock);
      lostReason = EscapeForLog(reason);
    }
    Applied(0, false);
    if (stop.stop_requested()) break;
    watchLosses.fetch_add(1, std::memory_order_relaxed);
    if (!watchLost) {
      watchLost = true;
      Log(Severity::WARNING_, "Registry on etcd lost its watch, lookups answer from the local copy"
                              " until it follows the cluster again: " + EscapeForLog(reason));
    }
    Pause(kRetryPause);
  }
}

void EtcdRegistry::Following(int64_t revision) {
  Applied(revision, true);
  if (!watchLost) return;
  watchLost = false;
  Log(Severity::INFORMATION_, "Registry on etcd follows the cluster again");
}

int64_t EtcdRegistry::ReadAll() {
  std::unordered_map<std::string, KeyState> fresh;
  std::vector<ModuleConnectionInfo> records;
  const int64_t revision =
      client.RangeAll(settings.prefix, kPageRecords, [&](const mvccpb::KeyValue& kv) {
        if (kv.key() == settings.prefix) AdoptFence(kv.mod_revision());
        const std::optional<std::string> name = NameOf(kv.key());
        if (!name) return;
        // A key holding no record still has the revision a write conditions on.
        KeyState state{kv.mod_revision(), kv.lease()};
        if (std::optional<StoredRecord> stored = DecodeValue(*name, kv.value())) {
          Landed(stored->writeId, kv.mod_revision());
          state.address = AddressKey(stored->record.host, stored->record.port);
          records.push_back(std::move(stored->record));
        }
        fresh.emplace(*name, state);
      });
  std::unordered_map<std::string, KeyState> old;
  {
    moduleserverlib::Lock guard(keysLock);
    old.swap(keys);
    keys = std::move(fresh);
    // Why a name went is not known from a read; one that had a lease may
    // have expired.
    expired.clear();
    unclassified.clear();
    removedAt.clear();
    for (const auto& [name, state] : old) {
      if (state.lease != 0 && !keys.count(name)) unclassified.emplace(name, state.lease);
    }
  }
  std::unordered_set<std::string_view> held;
  for (const ModuleConnectionInfo& record : records) held.insert(record.name);
  for (const auto& [name, state] : old) {
    if (!held.count(name)) local.Remove(name);
  }
  for (const ModuleConnectionInfo& record : records) local.Store(record);
  feed->Restart(revision);
  Log(Severity::INFORMATION_, "Registry on etcd read " + std::to_string(records.size()) +
                                  " records at revision " + std::to_string(revision));
  {
    moduleserverlib::Lock guard(stateLock);
    ++reads;
  }
  Following(revision);
  return revision;
}

void EtcdRegistry::Applied(int64_t revision, bool nowFollowing) {
  bool syncedNow;
  bool settling;
  {
    moduleserverlib::Lock guard(stateLock);
    settling = settlingWrites > 0;
    syncedNow = !synced && nowFollowing;
    synced = synced || nowFollowing;
    read.store(synced, std::memory_order_release);
    appliedRevision = std::max(appliedRevision, revision);
    following = nowFollowing;
    current.store(nowFollowing, std::memory_order_release);
    while (!awaitingRevision.empty() && awaitingRevision.begin()->first <= appliedRevision) {
      Awaited& awaited = awaitingRevision.begin()->second;
      DropShadow(awaited.name, awaited.sequence);
      if (awaited.outcome) {
        awaited.outcome->applied = true;
        awaited.outcome->changed.notify_one();
      }
      awaitingRevision.erase(awaitingRevision.begin());
    }
  }
  if (syncedNow) stateChanged.notify_all();  // the constructor waits for it
  if (settling) revisionApplied.notify_all();
}

std::string EtcdRegistry::Follow(int64_t revision, bool& readAgain) {
  etcdserverpb::WatchCreateRequest create;
  create.set_key(settings.prefix);
  create.set_range_end(rangeEnd);
  create.set_start_revision(revision + 1);
  std::unique_ptr<EtcdClient::WatchStream> stream = client.Watch(create);
  {
    moduleserverlib::Lock guard(watchLock);
    if (stop.stop_requested()) return "stopping";
    watch = stream.get();
    heard = clock.Now();
    asked = {};
    silent = false;
  }
  std::string reason;
  etcdserverpb::WatchResponse response;
  while (stream->Read(response)) {
    {
      moduleserverlib::Lock guard(watchLock);
      heard = clock.Now();
    }
    if (response.compact_revision() > 0) {
      reason = "revision " + std::to_string(revision + 1) + " was compacted";
      readAgain = true;
      break;
    }
    if (response.canceled()) {
      reason = "etcd canceled the watch: " + response.cancel_reason();
      break;
    }
    if (response.created()) {
      Following(revision);
      continue;
    }
    std::vector<RegistryChange> changes;
    for (const mvccpb::Event& event : response.events()) Apply(event, changes);
    // The events of one revision come in one response. (etcd 3.4 may answer
    // a progress request before events of lower revisions: its revision
    // tells nothing.)
    if (response.events_size() > 0) {
      const int64_t last = response.events(response.events_size() - 1).kv().mod_revision();
      feed->Publish(last, std::move(changes));
      Applied(last, true);
    }
  }
  bool wasSilent;
  {
    moduleserverlib::Lock guard(watchLock);
    watch = nullptr;
    wasSilent = silent;
  }
  stream->Cancel();
  const std::string ended = stream->Finish();
  if (wasSilent) {
    reason = "no progress on the watch at etcd at " + stream->Endpoint() + " within " +
             std::to_string(settings.progressTimeout.count()) + " ms";
  }
  // A member that failed its watch serves the other calls no better.
  if (reason.empty() || wasSilent) client.MoveOn(*stream);
  return reason.empty() ? ended : reason;
}

std::optional<std::string> EtcdRegistry::NameOf(const std::string& key) const {
  // The length is tested first so that the subtraction cannot wrap. With the prefix "mod/", the
  // key "mod/" has no name and "mod/a" gives "a".
  if (key.size() <= settings.prefix.size() ||
      key.size() - settings.prefix.size() > moduleserverlib::kMaxModuleNameBytes ||
      key.compare(0, settings.prefix.size(), settings.prefix) != 0) {
    return std::nullopt;
  }
  return key.substr(settings.prefix.size());
}

void EtcdRegistry::Apply(const mvccpb::Event& event, std::vector<RegistryChange>& changes) {
  if (event.kv().key() == settings.prefix) {
    if (event.type() == mvccpb::Event::PUT) AdoptFence(event.kv().mod_revision());
    return;
  }
  const std::optional<std::string> key = NameOf(event.kv().key());
  if (!key) return;
  const std::string& name = *key;
  if (event.type() == mvccpb::Event::PUT) {
    std::optional<StoredRecord> stored = DecodeValue(name, event.kv().value());
    {
      moduleserverlib::Lock guard(keysLock);
      keys[name] = KeyState{event.kv().mod_revision(), event.kv().lease(),
                            stored ? AddressKey(stored->record.host, stored->record.port) : 0};
      expired.erase(name);
      unclassified.erase(name);
      removedAt.erase(name);
      // A later write replaced what this registry's removal left.
      const auto own = ownRemovals.find(name);
      if (own != ownRemovals.end() && own->second < event.kv().mod_revision()) {
        ownRemovals.erase(own);
      }
    }
    // A value that is no record of ours leaves no record behind.
    ModuleConnectionInfo before;
    const bool held = local.Find(name, before);
    if (stored) {
      Landed(stored->writeId, event.kv().mod_revision());
      local.Store(stored->record);
      if (!held || !(before == stored->record)) changes.push_back(ChangeOf(name, &stored->record));
    } else if (held) {
      local.Remove(name);
      changes.push_back(ChangeOf(name, nullptr));
    }
    return;
  }
  Forget(name, event.kv().mod_revision(), changes);
}

void EtcdRegistry::Landed(const std::string& writeId, int64_t revision) {
  if (writeId.compare(0, idPrefix.size(), idPrefix) != 0) return;
  const uint64_t sequence = std::strtoull(writeId.c_str() + idPrefix.size(), nullptr, 10);
  moduleserverlib::Lock guard(stateLock);
  const auto found = unresolved.find(sequence);
  if (found != unresolved.end() && found->second.landedAt == 0) found->second.landedAt = revision;
}

void EtcdRegistry::Forget(const std::string& name, int64_t revision,
                          std::vector<RegistryChange>& changes) {
  int64_t lease = 0;
  {
    moduleserverlib::Lock guard(keysLock);
    const auto held = keys.find(name);
    if (held == keys.end()) return;
    lease = held->second.lease;
    keys.erase(held);
    removedAt[name] = revision;
  }
  ModuleConnectionInfo record;
  const bool found = local.Find(name, record);
  local.Remove(name);
  if (found) changes.push_back(ChangeOf(name, nullptr));
  if (!found || lease == 0) return;
  const std::optional<bool> expiry = ExpiredLease(lease);
  {
    moduleserverlib::Lock guard(keysLock);
    if (!expiry) {
      unclassified.emplace(name, lease);
    } else if (*expiry) {
      expired.insert(name);
    }
  }
  if (!expiry.value_or(false)) return;
  Log(Severity::INFORMATION_, "Expired " + Describe(record));
  if (IsOwn(name) && record == *settings.own) Restore(record, lease);
}

bool EtcdRegistry::RemovedByOwnWrite(const std::string& name) const {
  moduleserverlib::Lock guard(keysLock);
  const auto removed = removedAt.find(name);
  const auto own = ownRemovals.find(name);
  return removed != removedAt.end() && own != ownRemovals.end() && removed->second == own->second;
}

std::optional<bool> EtcdRegistry::RemovedByExpiry(const std::string& name) {
  int64_t lease;
  {
    moduleserverlib::Lock guard(keysLock);
    if (expired.count(name)) return true;
    const auto found = unclassified.find(name);
    if (found == unclassified.end()) return false;
    lease = found->second;
  }
  bool exists;
  try {
    exists = client.LeaseExists(lease);
  } catch (const RegistryError&) {
    return std::nullopt;
  }
  moduleserverlib::Lock guard(keysLock);
  const auto found = unclassified.find(name);
  // The watch brought another change of the name meanwhile: asked again.
  if (found == unclassified.end() || found->second != lease) return std::nullopt;
  unclassified.erase(found);
  if (!exists) expired.insert(name);
  return !exists;
}

void EtcdRegistry::Restore(const ModuleConnectionInfo& record, int64_t expired) {
  {
    moduleserverlib::Lock guard(leaseLock);
    if (ownLease == expired) ownLease = 0;
  }
  Log(Severity::WARNING_, "Registry on etcd: the cluster expired the lease of this broker's " +
                              Describe(record) + " while it lives; it is written again");
  // Not waited for: the watcher that would apply it is this thread.
  if (!Enqueue({record.name, record, 0, nullptr})) {
    Log(Severity::WARNING_, "Registry on etcd: the write of " + Describe(record) +
                                " was refused, the queue is full");
  }
}

std::optional<bool> EtcdRegistry::ExpiredLease(int64_t id) {
  // A lease's keys are deleted when it expires or is revoked, and this
  // registry never revokes: a delete of a key whose lease is gone is an
  // expiry. The leases of a bucket expire together, so the answer is kept.
  if (std::find(expiredLeases.begin(), expiredLeases.end(), id) != expiredLeases.end()) return true;
  try {
    if (client.LeaseExists(id)) return false;
  } catch (const RegistryError&) {
    return std::nullopt;  // cannot tell: no expiry logged, a write over it asks again
  }
  if (expiredLeases.size() == kExpiredLeasesKept) expiredLeases.erase(expiredLeases.begin());
  expiredLeases.push_back(id);
  return true;
}

}  // namespace ovra::brokermodule
