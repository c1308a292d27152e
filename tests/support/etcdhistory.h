// EtcdHistory: every revision etcd commits under a key prefix, recorded by a
// watch from revision 1 that a thread follows for the whole run (so that a
// compaction behind it loses nothing), moving to another member when its
// stream ends. Values are decoded as the broker decodes them; a value it
// cannot decode is kept as a text saying so. Thread safe; the destructor
// stops and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/etcd/etcdclient.h"
#include "support/historycheck.h"

namespace ovra::testing {

class EtcdHistory {
 public:
  // Follows the keys under `watched`; those under `records` (which starts
  // with `watched`) are the registry's records, the others markers.
  EtcdHistory(const std::vector<std::string>& endpoints, std::string watched, std::string records);
  ~EtcdHistory();
  EtcdHistory(const EtcdHistory&) = delete;
  EtcdHistory& operator=(const EtcdHistory&) = delete;

  // Commits a marker and waits until the watch delivered it, so that the
  // events hold every revision before it. False when that failed in `limit`.
  bool CatchUp(std::chrono::milliseconds limit);

  std::vector<history::Event> Events() const;
  // Why the history may be incomplete (a compaction overtook the watch);
  // empty when it is not.
  std::string Problem() const;

 private:
  void Follow();
  void Record(const etcdserverpb::WatchResponse& response);

  const std::string watched;
  const std::string records;
  brokermodule::EtcdClient client;
  std::atomic<bool> stopping{false};

  mutable std::mutex lock;  // guards everything below
  std::vector<history::Event> events;
  int64_t seen = 0;  // the latest revision delivered
  std::string problem;
  brokermodule::EtcdClient::WatchStream* stream = nullptr;

  std::thread follower;
};

// A stored record's value as the brokers decode it: HOST:PORT, or why it is
// none. Whatever else the value carries is left out.
std::string DecodedValue(const std::string& name, const std::string& value);

// The end of the key range of `prefix` (non-empty, its last byte below 0xff).
std::string PrefixEnd(std::string prefix);

// The index in `endpoints` of the member that is the cluster's leader, as
// the first member that answers in time says; -1 when none does.
int EtcdLeader(const std::vector<std::string>& endpoints);

// The highest raft term a member of `endpoints` answers in time with; 0 when
// none does. Every election raises it.
uint64_t EtcdTerm(const std::vector<std::string>& endpoints);

// Revokes the lease at the member at `endpoint`, as an expiry would end
// it; false when that failed.
bool EtcdRevokeLease(const std::string& endpoint, int64_t lease);

}  // namespace ovra::testing
