#include "broker/etcd/etcdregistry.h"

#include <algorithm>

#include "broker/etcd/recordvalue.h"
#include "moduleserverlib/diagnostics/logescape.h"
#include "moduleserverlib/wire/records.h"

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
constexpr milliseconds kFlushLimit{2000};

// The first key after every key that starts with `prefix`.
std::string RangeEnd(std::string prefix) {
  while (!prefix.empty()) {
    if (static_cast<unsigned char>(prefix.back()) != 0xff) {
      prefix.back() = static_cast<char>(prefix.back() + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');  // every key
}

std::string Describe(const ModuleConnectionInfo& info) {
  // Appended, not concatenated: GCC 12 warns wrongly about "[" + string.
  std::string text = "[";
  text += EscapeForLog(info.name) + ":" + EscapeForLog(info.host) + ":" +
          std::to_string(info.port) + "]";
  return text;
}

}  // namespace

EtcdRegistry::EtcdRegistry(EtcdSettings settings, std::shared_ptr<moduleserverlib::Logger> log)
    : settings(std::move(settings)),
      rangeEnd(RangeEnd(this->settings.prefix)),
      log(std::move(log)),
      client(this->settings.endpoints, this->settings.callTimeout),
      pending(this->settings.maxPending) {
  if (!this->log) throw std::invalid_argument("EtcdRegistry needs a logger");
  for (int i = 0; i < kWriters; ++i) writers.emplace_back([this] { WriteLoop(); });
  watcher = std::thread([this] { WatchLoop(); });
  const auto end = steady_clock::now() + this->settings.startWait;
  moduleserverlib::Lock guard(stateLock);
  while (!synced && stateChanged.wait_until(guard, end) == std::cv_status::no_timeout) {
  }
}

EtcdRegistry::~EtcdRegistry() {
  // Writes the cluster is taking are given a moment to land (a stopping host
  // unregisters itself last); a stalled cluster gets none.
  const auto end = steady_clock::now() + kFlushLimit;
  while (pending.Size() > 0 && !stalled.load() && steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  stopping.store(true);
  pending.Close();
  {
    moduleserverlib::Lock guard(stateLock);
    if (watch) watch->Cancel();
    WakeAll();
  }
  stateChanged.notify_all();
  for (std::thread& writer : writers) writer.join();
  watcher.join();
  if (const size_t left = pending.Size(); left > 0) {
    Log(Severity::WARNING_, "Registry on etcd stops with " + std::to_string(left) +
                                " writes pending; they are dropped");
  }
}

bool EtcdRegistry::Synced() const {
  moduleserverlib::Lock guard(stateLock);
  return synced;
}

std::string EtcdRegistry::SyncProblem() const {
  if (stalled) return "etcd cannot commit; " + std::to_string(pending.Size()) + " writes wait";
  moduleserverlib::Lock guard(stateLock);
  if (!synced) return "not read from etcd yet";
  if (!following) return "the etcd watch is lost; lookups answer from the local copy";
  return {};
}

bool EtcdRegistry::Pause(milliseconds limit) {
  const auto end = steady_clock::now() + limit;
  moduleserverlib::Lock guard(stateLock);
  while (!stopping.load() && stateChanged.wait_until(guard, end) == std::cv_status::no_timeout) {
  }
  return !stopping.load();
}

bool EtcdRegistry::Store(const ModuleConnectionInfo& info) {
  ModuleConnectionInfo existing;
  if (local.Size() >= settings.maxRecords && !local.Find(info.name, existing)) return false;
  Queue({info.name, info, 0, nullptr});
  return true;
}

bool EtcdRegistry::Find(const std::string& name, ModuleConnectionInfo& out) const {
  return local.Find(name, out);
}

void EtcdRegistry::Remove(const std::string& name) { Queue({name, std::nullopt, 0, nullptr}); }

void EtcdRegistry::Queue(PendingWrite write) {
  const std::string name = write.name;
  const bool store = write.record.has_value();
  const auto outcome = std::make_shared<WriteOutcome>();
  write.outcome = outcome;
  if (pending.Push(std::move(write)) != 0) {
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

void EtcdRegistry::AwaitApplied(WriteOutcome& outcome) {
  const auto end = steady_clock::now() + settings.callTimeout;
  moduleserverlib::Lock guard(stateLock);
  waiting.insert(&outcome);
  while (!stopping.load() && !stalled.load() && !outcome.committed &&
         outcome.changed.wait_until(guard, end) == std::cv_status::no_timeout) {
  }
  if (outcome.committed && following && outcome.revision > appliedRevision) {
    const auto entry = awaitingRevision.emplace(outcome.revision, &outcome);
    while (!stopping.load() && following && !outcome.applied &&
           outcome.changed.wait_until(guard, end) == std::cv_status::no_timeout) {
    }
    if (!outcome.applied) awaitingRevision.erase(entry);
  }
  waiting.erase(&outcome);
}

void EtcdRegistry::WakeAll() {
  for (WriteOutcome* outcome : waiting) outcome->changed.notify_one();
}

// ---- Writer thread ----

void EtcdRegistry::WriteLoop() {
  while (!stopping.load()) {
    const std::vector<PendingWrite> batch = pending.Take(kBatchWrites, milliseconds(1000));
    if (batch.empty()) continue;
    const uint64_t commitsBefore = commits.load();
    try {
      Committed(batch, Commit(batch));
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
  const auto now = steady_clock::now();
  bool stalledNow = false;
  bool logPending = false;
  {
    // Under the lock, so that no caller checks before and sleeps after it.
    moduleserverlib::Lock guard(stateLock);
    stalledNow = !stalled.exchange(true);
    if (stalledNow || now - lastPendingLog >= kPendingLogInterval) {
      logPending = !stalledNow;
      lastPendingLog = now;
    }
    if (stalledNow) WakeAll();  // callers waiting for their write return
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
  const auto now = steady_clock::now();
  if (lease == 0 || now - leaseGranted >= std::chrono::seconds(1)) {
    // Written within the second after the grant, a record lives at least ttl.
    const int64_t seconds = (settings.ttl.count() + 999) / 1000 + 1;
    lease = client.GrantLease(seconds);
    leaseGranted = now;
  }
  return lease;
}

int64_t EtcdRegistry::Commit(const std::vector<PendingWrite>& batch) {
  etcdserverpb::TxnRequest txn;
  for (const PendingWrite& write : batch) {
    etcdserverpb::RequestOp* op = txn.add_success();
    const std::string key = settings.prefix + write.name;
    if (write.record) {
      etcdserverpb::PutRequest* put = op->mutable_request_put();
      put->set_key(key);
      put->set_value(EncodeRecord(*write.record));
      if (settings.ttl.count() > 0) put->set_lease(CurrentLease());
    } else {
      op->mutable_request_delete_range()->set_key(key);
    }
  }
  const etcdserverpb::TxnResponse response = client.Txn(txn);
  // A batch of removals of absent names makes no revision and no event.
  const bool changed = std::any_of(
      response.responses().begin(), response.responses().end(),
      [](const etcdserverpb::ResponseOp& op) {
        return !op.has_response_delete_range() || op.response_delete_range().deleted() > 0;
      });
  return changed ? response.header().revision() : 0;
}

void EtcdRegistry::Committed(const std::vector<PendingWrite>& batch, int64_t revision) {
  commits.fetch_add(1);
  pending.Done(batch);
  {
    moduleserverlib::Lock guard(stateLock);
    for (const PendingWrite& write : batch) {
      if (!write.outcome) continue;
      write.outcome->committed = true;
      write.outcome->revision = revision;
      write.outcome->changed.notify_one();
    }
  }
  if (stalled.exchange(false)) {
    Log(Severity::INFORMATION_, "Registry on etcd commits again (" +
                                    std::to_string(pending.Size()) + " writes pending)");
  }
}

// ---- Watcher thread ----

void EtcdRegistry::WatchLoop() {
  bool lost = false;
  while (!stopping.load()) {
    std::string reason;
    try {
      const int64_t revision = ReadAll();
      if (lost) {
        lost = false;
        Log(Severity::INFORMATION_, "Registry on etcd follows the cluster again");
      }
      reason = Follow(revision);
    } catch (const RegistryError& error) {
      reason = error.what();
    }
    Applied(0, false);
    if (stopping.load()) break;
    if (!lost) {
      lost = true;
      Log(Severity::WARNING_, "Registry on etcd lost its watch, lookups answer from the local copy"
                              " until it is read again: " + EscapeForLog(reason));
    }
    Pause(kRetryPause);
  }
}

int64_t EtcdRegistry::ReadAll() {
  std::unordered_map<std::string, int64_t> fresh;
  etcdserverpb::RangeRequest request;
  request.set_key(settings.prefix);
  request.set_range_end(rangeEnd);
  request.set_limit(kPageRecords);
  int64_t revision = 0;
  std::vector<ModuleConnectionInfo> records;
  for (bool more = true; more;) {
    const etcdserverpb::RangeResponse page = client.Range(request);
    if (revision == 0) {
      revision = page.header().revision();
      request.set_revision(revision);  // later pages read the same state
    }
    for (const mvccpb::KeyValue& kv : page.kvs()) {
      const std::optional<std::string> name = NameOf(kv.key());
      if (!name) continue;
      if (std::optional<ModuleConnectionInfo> record = DecodeRecord(*name, kv.value())) {
        records.push_back(std::move(*record));
        fresh.emplace(*name, kv.lease());
      }
    }
    more = page.more() && page.kvs_size() > 0;
    if (more) request.set_key(page.kvs(page.kvs_size() - 1).key() + '\0');
  }
  for (const auto& [name, lease] : leases) {
    if (!fresh.count(name)) local.Remove(name);
  }
  for (const ModuleConnectionInfo& record : records) local.Store(record);
  leases = std::move(fresh);
  Log(Severity::INFORMATION_, "Registry on etcd read " + std::to_string(records.size()) +
                                  " records at revision " + std::to_string(revision));
  Applied(revision, true);
  return revision;
}

void EtcdRegistry::Applied(int64_t revision, bool nowFollowing) {
  bool syncedNow;
  {
    moduleserverlib::Lock guard(stateLock);
    syncedNow = !synced && nowFollowing;
    synced = synced || nowFollowing;
    const bool lost = following && !nowFollowing;
    appliedRevision = std::max(appliedRevision, revision);
    following = nowFollowing;
    while (!awaitingRevision.empty() && awaitingRevision.begin()->first <= appliedRevision) {
      WriteOutcome& outcome = *awaitingRevision.begin()->second;
      outcome.applied = true;
      outcome.changed.notify_one();
      awaitingRevision.erase(awaitingRevision.begin());
    }
    if (lost) WakeAll();
  }
  if (syncedNow) stateChanged.notify_all();  // the constructor waits for it
}

std::string EtcdRegistry::Follow(int64_t revision) {
  etcdserverpb::WatchCreateRequest create;
  create.set_key(settings.prefix);
  create.set_range_end(rangeEnd);
  create.set_start_revision(revision + 1);
  std::unique_ptr<EtcdClient::WatchStream> stream = client.Watch(create);
  {
    moduleserverlib::Lock guard(stateLock);
    if (stopping.load()) return "stopping";
    watch = stream.get();
  }
  std::string reason;
  etcdserverpb::WatchResponse response;
  while (stream->Read(response)) {
    if (response.compact_revision() > 0) {
      reason = "revision " + std::to_string(revision + 1) + " was compacted";
      break;
    }
    if (response.canceled()) {
      reason = "etcd canceled the watch: " + response.cancel_reason();
      break;
    }
    for (const mvccpb::Event& event : response.events()) Apply(event);
    // The events of one revision come in one response.
    if (response.events_size() > 0) {
      Applied(response.events(response.events_size() - 1).kv().mod_revision(), true);
    }
  }
  {
    moduleserverlib::Lock guard(stateLock);
    watch = nullptr;
    following = false;
  }
  stream->Cancel();
  const std::string ended = stream->Finish();
  return reason.empty() ? ended : reason;
}

std::optional<std::string> EtcdRegistry::NameOf(const std::string& key) const {
  if (key.size() <= settings.prefix.size() ||
      key.size() - settings.prefix.size() > moduleserverlib::kMaxModuleNameBytes ||
      key.compare(0, settings.prefix.size(), settings.prefix) != 0) {
    return std::nullopt;
  }
  return key.substr(settings.prefix.size());
}

void EtcdRegistry::Apply(const mvccpb::Event& event) {
  const std::optional<std::string> key = NameOf(event.kv().key());
  if (!key) return;
  const std::string& name = *key;
  if (event.type() == mvccpb::Event::PUT) {
    // A value that is no record of ours leaves no record behind.
    if (std::optional<ModuleConnectionInfo> record = DecodeRecord(name, event.kv().value())) {
      local.Store(*record);
      leases[name] = event.kv().lease();
      return;
    }
  }
  const auto held = leases.find(name);
  if (held == leases.end()) return;
  const int64_t lease = held->second;
  leases.erase(held);
  ModuleConnectionInfo record;
  const bool found = local.Find(name, record);
  local.Remove(name);
  if (event.type() == mvccpb::Event::DELETE && found && lease != 0 && ExpiredLease(lease)) {
    Log(Severity::INFORMATION_, "Expired " + Describe(record));
  }
}

bool EtcdRegistry::ExpiredLease(int64_t id) {
  // A lease's keys are deleted when it expires or is revoked, and this
  // registry never revokes: a delete of a key whose lease is gone is an
  // expiry. The leases of a bucket expire together, so the answer is kept.
  if (std::find(expiredLeases.begin(), expiredLeases.end(), id) != expiredLeases.end()) return true;
  try {
    if (client.LeaseExists(id)) return false;
  } catch (const RegistryError&) {
    return false;  // cannot tell: no expiry logged
  }
  if (expiredLeases.size() == kExpiredLeasesKept) expiredLeases.erase(expiredLeases.begin());
  expiredLeases.push_back(id);
  return true;
}

}  // namespace ovra::brokermodule
