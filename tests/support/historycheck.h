// The history checker of the replicated registry: what clients asked of
// several brokers (each call with its invocation and completion time), what
// etcd committed on the registry's keys, and when records had to be found or
// gone, in; the anomalies, out. Register values are unique per write, so a
// committed value names the write that made it. Pure functions over values,
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ovra::testing::history {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

enum class OpKind { Register, Unregister, Get };

struct Operation {
  int client = 0;
  int broker = 0;
  OpKind kind = OpKind::Get;
  std::string name;
  std::string value;  // Register: written; Get: read ("" when not found)
  bool ok = false;    // answered; otherwise the call failed and its effect is unknown
  Time invoked;
  Time completed;
};

// One revision of a key: a put of `value`, or a deletion (empty value).
struct Event {
  int64_t revision = 0;
  std::string name;
  std::string value;
  Time delivered;  // when the watch delivered it
};

// Reads of `name` invoked in [from, to) must find it (`present`) or not.
struct Window {
  std::string name;
  bool present = true;
  Time from;
  Time to;
  std::string why;
};

// A broker's answers after the final heal that differ from etcd's content:
// name -> {broker's value, etcd's value}.
struct FinalView {
  int broker = 0;
  std::map<std::string, std::pair<std::string, std::string>> differences;
};

struct History {
  std::vector<Operation> operations;
  std::vector<Event> events;  // in revision order
  std::vector<Window> windows;
  // Names re-registered with one value all run long: etcd must never delete
  // them once written, until `renewalsEnd`. They, and the windows' names,
  // are left out of the checks that need a unique value per write.
  std::set<std::string> renewed;
  Time renewalsEnd = Time::max();
  // Brokers killed, and when: writes they answered while pending may be lost.
  std::multimap<int, Time> brokerKills;
  // Spans in which etcd may expire leased records by its own clock (a loss
  // of quorum longer than a lease had left, until the renewals after the
  // heal have landed): windows that want a record present do not count
  // there, nor do etcd's deletions of renewed names delivered there.
  std::vector<std::pair<Time, Time>> leaseLapses;
  std::vector<FinalView> finalViews;
  // A write answered sooner than this was committed when answered; one
  // answered later may have been answered while pending.
  std::chrono::milliseconds pendingBound{1000};
};

enum class AnomalyKind {
  LostWrite,         // an answered Register whose value etcd never committed
  Resurrected,       // a value committed again after a newer change of its key
  Reordered,         // a write committed after one sent once it was answered
  StaleOwnWrite,     // a read at a broker older than a write it answered
  NonMonotonicRead,  // a client's read at a broker older than its earlier read there
  PhantomRead,       // a read of a value never committed nor pending at that broker
  Diverged,          // a broker still differing from etcd after the final heal
  NotExpired,        // a record found after its writer's death and its time to live
  RenewedAbsent,     // a renewed record not found, or deleted by etcd
};
inline constexpr int kAnomalyKinds = 9;
const char* KindName(AnomalyKind kind);

struct Anomaly {
  AnomalyKind kind;
  std::string text;  // the operations or revisions involved, escaped
  std::optional<Operation> write;  // the lost write, for that kind
};

// Acknowledged writes that are missing but allowed to be: replaced while
// pending by a later write to the name at the same broker, answered while
// pending and then superseded by a newer committed write or removal, or pending at a
// broker that was killed.
struct Excused {
  size_t replaced = 0;
  size_t superseded = 0;
  size_t lostAtKill = 0;
  // Values committed again after etcd expired them at a heal.
  size_t landedAfterExpiry = 0;
};

// How many anomalies of one kind Result keeps; all are counted.
inline constexpr size_t kAnomaliesKept = 20;

struct Result {
  std::map<AnomalyKind, size_t> counts;
  std::vector<Anomaly> anomalies;  // the first kAnomaliesKept of each kind
  Excused excused;
};

Result Check(const History& history);

// One line for an operation, times in seconds since `origin`, values escaped.
std::string Describe(const Operation& operation, Time origin);

}  // namespace ovra::testing::history
