// EtcdHealthStore: the health results of the brokers of one etcd prefix,
// kept in etcd beside the records, so that every broker shows the same
// health, and the choice of the one broker that checks.
//
// Key space: HealthKeySpace(prefix), a sibling of the records' prefix that
// the registry never reads ("/brokermodule/" gives "/brokermodule.health/").
// Under it "checker" names the broker that checks, and "r/" + NAME holds
// NAME's last result ("HEALTHY FAILURES CHECKED_AT_MS LATENCY_US PORT HOST").
//
// The checker: a broker puts the key "checker" only while it is absent, under
// a lease of kLeaseSeconds it renews every kCampaignInterval; when its holder
// dies, the lease runs out and another broker takes the key at its next try.
// Only the holder's Checking() is true; a stopping holder deletes the key.
// The holder writes a name's result at Flush when its healthy or failures
// differ from the stored one, or when that one is older than the rewrite age
// (five periods, at least ten seconds), in transactions of up to kOpsPerTxn
// operations, so that results that do not change cost few writes.
//
// Every broker reads the key space and follows it with a watch (read again
// after the watch is lost) into a copy, from which Get answers, except for
// what the holder set itself since it took the key. Failures of etcd are
// logged, throttled, and tried again at the next turn.
//
// Thread safe. A thread runs the campaign and the renewals, another the
// watch, from construction until destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/etcd/etcdclient.h"
#include "broker/healthstore.h"
#include "moduleserver/sync/clock.h"
#include "moduleserverlib/sync/periodicthread.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/diagnostics/logthrottle.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::brokermodule {

// The key space of the health results of the records under `prefix`: the
// prefix without its last '/' and with ".health/", outside the range the
// registry reads. A prefix without a final '/' gets the space after its
// range: RangeEnd(prefix) + ".health/".
std::string HealthKeySpace(const std::string& prefix);

struct EtcdHealthSettings {
  std::vector<std::string> endpoints{"127.0.0.1:2379"};
  std::string prefix = "/brokermodule/";    // the records' prefix
  std::chrono::milliseconds callTimeout{1000};
  std::chrono::milliseconds period{1000};   // of the health checks
  std::string identity;                     // this broker, as the checker key names it
};

class EtcdHealthStore final : public HealthStore {
 public:
  static constexpr int64_t kLeaseSeconds = 3;
  static constexpr std::chrono::milliseconds kCampaignInterval{1000};
  static constexpr int kOpsPerTxn = 100;
  // A stored value longer than this is no result of ours.
  static constexpr size_t kMaxValueBytes = 512;

  // `log` may be empty. The campaign, the watch's retries and the log
  // throttles go by `clock`.
  EtcdHealthStore(EtcdHealthSettings settings, std::shared_ptr<moduleserverlib::Logger> log,
                  const moduleserverlib::Clock& clock = moduleserverlib::Clock::Steady());
  ~EtcdHealthStore() override;
  EtcdHealthStore(const EtcdHealthStore&) = delete;
  EtcdHealthStore& operator=(const EtcdHealthStore&) = delete;

  bool Checking() override { return holding.load(std::memory_order_acquire); }
  std::optional<HealthEntry> Get(const std::string& name) const override;
  void Set(const std::string& name, const HealthEntry& entry) override;
  void Erase(const std::string& name) override;
  std::vector<std::string> Names() const override;
  size_t Unhealthy() const override;
  void Flush() override;

  // The value stored for `entry`, and the entry a value stands for (nothing
  // for a value that is none of ours).
  static std::string Encode(const HealthEntry& entry);
  static std::optional<HealthEntry> Decode(const std::string& value);

 private:
  // The campaign's turn: renews the lease, takes the key when it is free.
  void Campaign();
  void TakeKey();
  void Lost(const std::string& why);
  void GiveUpKey();
  // A transaction that succeeds only while the checker key is this broker's.
  etcdserverpb::TxnRequest WhileMine() const;
  // Reads and then follows the key space until `stop`.
  void Follow(std::stop_token stop);
  int64_t ReadAll();
  void Watch(int64_t revision, std::stop_token stop);
  void Apply(const std::string& key, const std::string* value);
  std::optional<HealthEntry> GetLocked(const std::string& name) const REQUIRES(lock);
  // Whether `entry` is to be written over `stored`.
  bool Due(const HealthEntry& entry, const std::optional<HealthEntry>& stored) const;
  void Commit(etcdserverpb::TxnRequest& txn);
  void Failed(moduleserverlib::LogThrottle& throttle, const char* what, const std::exception& error);
  void Log(int severity, const std::string& text) const;

  const EtcdHealthSettings settings;
  const std::string space;
  const std::string checkerKey;
  const std::string resultPrefix;
  const std::chrono::milliseconds rewriteAge;
  const std::shared_ptr<moduleserverlib::Logger> log;
  const moduleserverlib::Clock& clock;
  EtcdClient client;

  std::atomic<bool> holding{false};
  int64_t lease = 0;  // the campaign thread's own

  mutable moduleserverlib::Mutex lock;
  std::map<std::string, HealthEntry> stored GUARDED_BY(lock);  // as etcd has them
  // What this broker set and erased while it checks; written at Flush.
  std::map<std::string, HealthEntry> own GUARDED_BY(lock);
  std::map<std::string, bool> unwritten GUARDED_BY(lock);  // name: erased
  EtcdClient::WatchStream* watch GUARDED_BY(lock) = nullptr;

  moduleserverlib::LogThrottle failedCampaign;
  moduleserverlib::LogThrottle failedWrite;
  moduleserverlib::LogThrottle failedWatch;

  std::unique_ptr<moduleserverlib::PeriodicThread> campaign;
  std::jthread follower;  // declared last
};

}  // namespace ovra::brokermodule
