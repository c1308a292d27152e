/*
 * Shares broker health results through etcd and lets at most one broker at a time write them,
 * chosen by a leased key. Campaign renews the lease and takes the key, which turns Checking() on;
 * from then on Set and Erase only change maps in memory, and Flush turns those changes into
 * transactions conditioned on the key. Separately, Follow reads the stored results whole and then
 * applies watch events to the copy in `stored`, starting over whenever the watch ends. Readers
 * combine that copy with the holder's own results under `lock`, and etcd calls are made with the
 * lock released.
 */
#include "broker/etcd/etcdhealthstore.h"

#include <charconv>
#include <set>
#include <string_view>

#include "broker/registry.h"
#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/wire/records.h"

namespace ovra::brokermodule {

namespace {

// The floor of the rewrite age: a period of 1 s gives 5 s, raised to 10 s, while a period of 3 s
// gives 15 s.
constexpr std::chrono::milliseconds kMinRewriteAge{10'000};
constexpr std::chrono::milliseconds kWatchRetry{500};
constexpr int64_t kPageKeys = 1000;

// The next blank-separated number of `text`, which it consumes.
template <class Number>
bool TakeNumber(std::string_view& text, Number& number) {
  // from_chars skips no blanks and reports a number too large for its type, so a doubled blank or
  // an overflow fails here. The blank after the number is required, so a number that ends the text
  // fails too; `text` is shortened only on success.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data() + text.size() || *end != ' ') return false;
  text.remove_prefix(end - text.data() + 1);
  return true;
}

}  // namespace

std::string HealthKeySpace(const std::string& prefix) {
  if (!prefix.empty() && prefix.back() == '/') {
    // '.' sorts just before '/', so "/brokermodule.health/" lies below every key that starts with
    // "/brokermodule/".
    return prefix.substr(0, prefix.size() - 1) + ".health/";
  }
  // For "abc" the range ends at "abd", and "abd.health/" sorts after it.
  return RangeEnd(prefix) + ".health/";
}

EtcdHealthStore::EtcdHealthStore(EtcdHealthSettings settings,
                                 std::shared_ptr<moduleserverlib::Logger> log,
                                 const moduleserverlib::Clock& clock)
    : settings(std::move(settings)),
      space(HealthKeySpace(this->settings.prefix)),
      checkerKey(space + "checker"),
      resultPrefix(space + "r/"),
      rewriteAge(std::max(this->settings.period * 5, kMinRewriteAge)),
      log(std::move(log)),
      clock(clock),
      client(this->settings.endpoints, this->settings.callTimeout),
      failedCampaign(clock),
      failedWrite(clock),
      failedWatch(clock) {
  // Run here once before its thread exists, so `lease` needs no lock and Checking() may already be
  // true when the constructor returns.
  Campaign();
  campaign = std::make_unique<moduleserverlib::PeriodicThread>(kCampaignInterval,
                                                               [this] { Campaign(); }, clock);
  follower = std::jthread([this](std::stop_token stop) { Follow(std::move(stop)); });
}

EtcdHealthStore::~EtcdHealthStore() {
  // The campaign goes first: a turn after GiveUpKey would find Checking() false and take the key
  // again.
  campaign.reset();
  GiveUpKey();
  // The stop request runs the callback in Follow, which cancels a blocked Read; without that the
  // join could wait for the next event.
  follower.request_stop();
  follower.join();
}

// ---------------------------------------------------------------- the checker

void EtcdHealthStore::Campaign() {
  try {
    // The checker key is bound to this lease and goes when it does, so a lease that is gone also
    // ends the checking.
    if (lease != 0 && client.KeepAlive(lease) <= 0) {
      lease = 0;
      if (Checking()) Lost("its lease ran out");
    }
    if (lease == 0) lease = client.GrantLease(kLeaseSeconds);
    // After a failed call the lease id is kept, so a later turn comes through here and TakeKey can
    // recognise the key as still its own.
    if (!Checking()) TakeKey();
  } catch (const RegistryError& error) {
    // Unsure whether it still holds the key, a broker stops checking; the
    // key, still its own at the next turn, gives the checks back.
    if (Checking()) Lost("etcd did not answer");
    Failed(failedCampaign, "campaign", error);
  }
}

void EtcdHealthStore::TakeKey() {
  etcdserverpb::TxnRequest txn;
  etcdserverpb::Compare* absent = txn.add_compare();
  absent->set_key(checkerKey);
  // In etcd a key that does not exist has version 0, so the put happens only if nobody holds the
  // key.
  absent->set_target(etcdserverpb::Compare::VERSION);
  absent->set_result(etcdserverpb::Compare::EQUAL);
  absent->set_version(0);
  etcdserverpb::PutRequest* put = txn.add_success()->mutable_request_put();
  put->set_key(checkerKey);
  put->set_value(settings.identity);
  put->set_lease(lease);
  // The same transaction reads the holder when the put is refused, so no other change can fall
  // between the two.
  txn.add_failure()->mutable_request_range()->set_key(checkerKey);
  const etcdserverpb::TxnResponse response = client.Txn(txn);
  bool taken = response.succeeded();
  if (!taken && response.responses_size() == 1) {
    // A put of ours whose answer was lost has taken it already.
    const auto& range = response.responses(0).response_range();
    // The lease must match as well as the identity: a key left under an earlier lease is not
    // renewed by this broker and will run out.
    taken = range.kvs_size() == 1 && range.kvs(0).value() == settings.identity &&
            range.kvs(0).lease() == lease;
  }
  if (!taken) return;
  holding.store(true, std::memory_order_release);
  Log(Severity::INFORMATION_, "Health checks: this broker checks the records now");
}

void EtcdHealthStore::Lost(const std::string& why) {
  holding.store(false, std::memory_order_release);
  {
    moduleserverlib::Lock guard(lock);
    // With both maps empty, Get answers from `stored` alone, and results not yet flushed are
    // dropped.
    own.clear();
    unwritten.clear();
  }
  Log(Severity::INFORMATION_, "Health checks: this broker no longer checks (" + why + ")");
}

// Only the key's value is compared, not its lease, so each broker needs an identity of its own.
etcdserverpb::TxnRequest EtcdHealthStore::WhileMine() const {
  etcdserverpb::TxnRequest txn;
  etcdserverpb::Compare* mine = txn.add_compare();
  mine->set_key(checkerKey);
  mine->set_target(etcdserverpb::Compare::VALUE);
  mine->set_result(etcdserverpb::Compare::EQUAL);
  mine->set_value(settings.identity);
  return txn;
}

void EtcdHealthStore::GiveUpKey() {
  if (!Checking()) return;
  holding.store(false, std::memory_order_release);
  etcdserverpb::TxnRequest txn = WhileMine();
  // The delete is conditional, so a key that another broker has taken meanwhile stays.
  txn.add_success()->mutable_request_delete_range()->set_key(checkerKey);
  try {
    client.Txn(txn);
  } catch (const RegistryError&) {
    // Its lease ends it soon.
  }
}

// ---------------------------------------------------------------- results

std::optional<HealthEntry> EtcdHealthStore::GetLocked(const std::string& name) const {
  if (const auto it = own.find(name); it != own.end()) return it->second;
  const auto it = stored.find(name);
  // Set fills `own` and `unwritten` together, so a name found only in `unwritten` was erased here,
  // and its stored result must not show.
  if (it == stored.end() || unwritten.count(name)) return std::nullopt;
  return it->second;
}

std::optional<HealthEntry> EtcdHealthStore::Get(const std::string& name) const {
  moduleserverlib::Lock guard(lock);
  return GetLocked(name);
}

void EtcdHealthStore::Set(const std::string& name, const HealthEntry& entry) {
  if (!Checking()) return;
  moduleserverlib::Lock guard(lock);
  own[name] = entry;
  unwritten[name] = false;
}

void EtcdHealthStore::Erase(const std::string& name) {
  if (!Checking()) return;
  moduleserverlib::Lock guard(lock);
  own.erase(name);
  unwritten[name] = true;
}

std::vector<std::string> EtcdHealthStore::Names() const {
  moduleserverlib::Lock guard(lock);
  // The set merges names present in both maps and returns them sorted.
  std::set<std::string> names;
  for (const auto& [name, entry] : stored) names.insert(name);
  for (const auto& [name, entry] : own) names.insert(name);
  return {names.begin(), names.end()};
}

size_t EtcdHealthStore::Unhealthy() const {
  moduleserverlib::Lock guard(lock);
  size_t count = 0;
  for (const auto& [name, entry] : stored) {
    // Names set or erased here are skipped, so that none is counted twice and an erased one not at
    // all.
    if (own.count(name) == 0 && unwritten.count(name) == 0 && !entry.health.healthy) ++count;
  }
  for (const auto& [name, entry] : own) count += entry.health.healthy ? 0 : 1;
  return count;
}

bool EtcdHealthStore::Due(const HealthEntry& entry, const std::optional<HealthEntry>& old) const {
  // A change of latency alone causes no write. With a rewrite age of 10000 ms and a result stored
  // at 5000, an unchanged one checked at 14999 is skipped and one at 15000 is written.
  return !old || old->host != entry.host || old->port != entry.port ||
         old->health.healthy != entry.health.healthy ||
         old->health.failures != entry.health.failures ||
         entry.health.checked_at_ms - old->health.checked_at_ms >= rewriteAge.count();
}

void EtcdHealthStore::Flush() {
  std::vector<etcdserverpb::RequestOp> ops;
  {
    moduleserverlib::Lock guard(lock);
    for (const auto& [name, erased] : unwritten) {
      const auto old = stored.find(name);
      const std::optional<HealthEntry> before =
          old == stored.end() ? std::nullopt : std::optional<HealthEntry>(old->second);
      etcdserverpb::RequestOp op;
      if (erased) {
        // A name etcd is not known to hold needs no delete.
        if (!before) continue;
        op.mutable_request_delete_range()->set_key(resultPrefix + name);
      } else {
        // at() finds the entry because Set adds to both maps under one lock and Lost clears both
        // under one.
        const HealthEntry& entry = own.at(name);
        if (!Due(entry, before)) continue;
        op.mutable_request_put()->set_key(resultPrefix + name);
        op.mutable_request_put()->set_value(Encode(entry));
      }
      ops.push_back(std::move(op));
    }
    unwritten.clear();
  }
  // 250 operations go out as 100, 100 and 50. Checking() is asked before each transaction, so a
  // lost key stops the rest.
  for (size_t first = 0; first < ops.size() && Checking(); first += kOpsPerTxn) {
    etcdserverpb::TxnRequest txn = WhileMine();
    for (size_t i = first; i < std::min(ops.size(), first + kOpsPerTxn); ++i) {
      *txn.add_success() = std::move(ops[i]);
    }
    Commit(txn);
  }
}

void EtcdHealthStore::Commit(etcdserverpb::TxnRequest& txn) {
  try {
    // A transaction applies whole or not at all; a refused one means the key no longer holds this
    // broker's identity.
    if (!client.Txn(txn).succeeded()) Lost("another broker holds the checker key");
  } catch (const RegistryError& error) {
    // An error leaves the key held. A result that did not land still differs from `stored`, so the
    // next Set and Flush of that name write it if it is due.
    Failed(failedWrite, "write", error);
  }
}

std::string EtcdHealthStore::Encode(const HealthEntry& entry) {
  // The host comes last because it is whatever remains after the numbers: healthy, no failures,
  // checked at 5000, 850 us, port 8080 on web1 gives "1 0 5000 850 8080 web1".
  return std::to_string(entry.health.healthy ? 1 : 0) + " " +
         std::to_string(entry.health.failures) + " " +
         std::to_string(entry.health.checked_at_ms) + " " +
         std::to_string(entry.health.latency_us) + " " + std::to_string(entry.port) + " " +
         entry.host;
}

std::optional<HealthEntry> EtcdHealthStore::Decode(const std::string& value) {
  if (value.size() > kMaxValueBytes) return std::nullopt;
  std::string_view text = value;
  HealthEntry entry;
  int healthy = 0;
  // The five numbers are consumed in the order Encode writes them, which leaves the host in
  // `text`; an empty or overlong host is refused, as is a healthy flag other than 0 or 1.
  if (!TakeNumber(text, healthy) || !TakeNumber(text, entry.health.failures) ||
      !TakeNumber(text, entry.health.checked_at_ms) ||
      !TakeNumber(text, entry.health.latency_us) || !TakeNumber(text, entry.port) ||
      (healthy != 0 && healthy != 1) || text.empty() ||
      text.size() > moduleserverlib::kMaxHostBytes) {
    return std::nullopt;
  }
  entry.health.healthy = healthy == 1;
  entry.host = text;
  return entry;
}

// ---------------------------------------------------------------- following

void EtcdHealthStore::Follow(std::stop_token stop) {
  // Runs on the thread that requests the stop. The lock keeps the stream alive during Cancel,
  // since Watch clears the pointer under it before the stream is destroyed.
  const std::stop_callback cancel(stop, [this] {
    moduleserverlib::Lock guard(lock);
    if (watch) watch->Cancel();
  });
  while (!stop.stop_requested()) {
    try {
      // ReadAll runs first, and the revision it returns is where the watch takes up.
      Watch(ReadAll(), stop);
    } catch (const RegistryError& error) {
      Failed(failedWatch, "read", error);
    }
    // The pause also follows a watch that ended without an exception, so a member that keeps
    // ending streams is not asked in a tight loop.
    clock.SleepUntil(clock.Now() + kWatchRetry, stop);
  }
}

int64_t EtcdHealthStore::ReadAll() {
  std::map<std::string, HealthEntry> fresh;
  const int64_t revision =
      client.RangeAll(resultPrefix, kPageKeys, [&](const mvccpb::KeyValue& kv) {
        const std::string name = kv.key().substr(resultPrefix.size());
        if (name.size() > moduleserverlib::kMaxModuleNameBytes) return;
        // Values that do not decode are left out, so their names have no stored result.
        if (std::optional<HealthEntry> entry = Decode(kv.value())) fresh.emplace(name, *entry);
      });
  moduleserverlib::Lock guard(lock);
  // The map is swapped in only after the whole read: a read that throws leaves the old copy
  // answering.
  stored.swap(fresh);
  return revision;
}

void EtcdHealthStore::Watch(int64_t revision, std::stop_token stop) {
  etcdserverpb::WatchCreateRequest create;
  create.set_key(resultPrefix);
  create.set_range_end(RangeEnd(resultPrefix));
  // A read at revision 41 watches from 42, so no change is missed or applied twice.
  create.set_start_revision(revision + 1);
  std::unique_ptr<EtcdClient::WatchStream> stream = client.Watch(create);
  {
    moduleserverlib::Lock guard(lock);
    watch = stream.get();
  }
  // A stop that came before `watch` was set found nothing to cancel, so it is checked again here.
  if (stop.stop_requested()) stream->Cancel();
  etcdserverpb::WatchResponse response;
  while (stream->Read(response)) {
    // A compacted start revision means events are lost to this watch; leaving the loop makes
    // Follow read everything again.
    if (response.compact_revision() > 0 || response.canceled()) break;
    for (const mvccpb::Event& event : response.events()) {
      Apply(event.kv().key(),
            event.type() == mvccpb::Event::PUT ? &event.kv().value() : nullptr);
    }
  }
  {
    moduleserverlib::Lock guard(lock);
    // Cleared before the stream goes out of scope, so the stop callback cannot reach a destroyed
    // one.
    watch = nullptr;
  }
  // After a break the stream is still open, so it is cancelled before its final status is asked
  // for.
  stream->Cancel();
  const std::string ended = stream->Finish();
  if (!stop.stop_requested()) {
    client.MoveOn(*stream);
    // Zero means the throttle holds this line back; otherwise the count goes into the text.
    if (const uint64_t events = failedWatch.Count()) {
      Log(Severity::WARNING_, moduleserverlib::ThrottledText(
                                  "Health results on etcd: the watch ended: " +
                                      moduleserverlib::EscapeForLog(ended) + "; reading again",
                                  events));
    }
  }
}

void EtcdHealthStore::Apply(const std::string& key, const std::string* value) {
  // The watched range includes the bare prefix, which names no module.
  if (key.size() <= resultPrefix.size()) return;
  const std::string name = key.substr(resultPrefix.size());
  if (name.size() > moduleserverlib::kMaxModuleNameBytes) return;
  std::optional<HealthEntry> entry = value ? Decode(*value) : std::nullopt;
  moduleserverlib::Lock guard(lock);
  if (entry) {
    stored[name] = std::move(*entry);
  } else {
    // Reached for a delete and also for a put that does not decode, so an outdated result does not
    // outlive its replacement.
    stored.erase(name);
  }
}

void EtcdHealthStore::Failed(moduleserverlib::LogThrottle& throttle, const char* what,
                             const std::exception& error) {
  if (const uint64_t events = throttle.Count()) {
    Log(Severity::WARNING_,
        moduleserverlib::ThrottledText(std::string("Health checks on etcd: the ") + what +
                                           " failed: " + moduleserverlib::EscapeForLog(error.what()),
                                       events));
  }
}

void EtcdHealthStore::Log(int severity, const std::string& text) const {
  if (log) log->Log(severity, text);
}

}  // namespace ovra::brokermodule
