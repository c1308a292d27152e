// The replicated registry under faults, checked against etcd's history:
// three etcd members, three brokers on one prefix (records with a time to
// live), clients doing random Register (a new HOST:PORT each time),
// Unregister and GetInfo on a few names at random brokers, a renewer keeping
// a few records alive (they must expire everywhere once it stops at the
// end), and a nemesis killing and pausing members (the leader
// or a follower, or two at once), killing brokers and, as root, cutting the
// leader off its peers or the brokers (nftables). Every call is recorded
// with its times; at the end etcd's revisions of the prefix and the brokers'
// answers after the heal go to the history checker (support/historycheck.h).
// HISTORY_SECONDS sets the length of the run (scripts/history) and
// HISTORY_SEED the seed of its clients and nemesis, printed at the start, so
// that a failed run's choices can be made again; any anomaly fails it.
#include <gtest/gtest.h>
#include <thrift/TOutput.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrokerModuleInterface.h"
#include "broker/registry.h"
#include "moduleserver/diagnostics/logescape.h"
#include "support/etcdcluster.h"
#include "support/etcdhistory.h"
#include "support/eventually.h"
#include "support/historycheck.h"
#include "support/hostprocess.h"
#include "support/loopbackpartitions.h"
#include "support/privatenetwork.h"
#include "support/serviceclient.h"
#include "support/wirehelpers.h"

namespace ovra::testing {
namespace {

using history::Clock;
using history::OpKind;
using history::Operation;
using history::Time;
using std::chrono::milliseconds;
using Broker = ServiceClient<BrokerModuleInterfaceClient>;

constexpr int kMembers = 3;
constexpr int kBrokers = 3;
constexpr int kClients = 5;
constexpr int kNames = 20;
constexpr int kRenewed = 3;
constexpr int kRenewer = 90;  // client ids of the renewer and the prober
constexpr int kProber = 91;
constexpr milliseconds kTtl{3000};
// How long a broker waits for a write to commit before it answers with the
// write pending; the checker takes answers sooner than this as committed.
constexpr milliseconds kWriteWait{1000};
// A record expires between its time to live and 2 s after it; etcd revokes
// an expired lease within moments (slower on a busy machine), and the
// watch delivers the deletion.
constexpr milliseconds kExpiryBound = kTtl + milliseconds(3000);
// A killed broker's own record goes with its lease of 5 s, renewed until
// the kill; etcd revokes an expired lease within moments (slower on a busy
// machine), and the watch delivers the deletion.
constexpr milliseconds kOwnExpiryBound{5000 + 2500};
// After a heal, how long until renewals (every 0.5 s) and keeper checks
// (every second) have written again what etcd expired.
constexpr milliseconds kLapseAfterHeal{3000};
// A broker's own record is found everywhere this long after it started.
constexpr milliseconds kWarmUp{3000};
constexpr milliseconds kConvergenceBound{15000};
const std::string kWatched = "/history/";
const std::string kPrefix = "/history/r/";

int RunSeconds() {
  if (const char* text = std::getenv("HISTORY_SECONDS")) return std::max(10, std::atoi(text));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 30;  // the sanitized brokers are slower; the ordinary build runs the long one
#else
  return 60;
#endif
}

unsigned Seed() {
  if (const char* text = std::getenv("HISTORY_SEED")) {
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device()();
}

std::string ClientName(int index) { return "n" + std::to_string(100 + index).substr(1); }
std::string RenewedName(int index) { return "Renewed" + std::to_string(index); }
std::string BrokerName(int index) { return "HistoryBroker" + std::to_string(index); }
std::string RenewedValue(int index) { return "10.9.0." + std::to_string(index) + ":7000"; }

std::string ValueOf(const ModuleConnectionInfo& info) {
  return info.port == 0 ? "" : info.host + ":" + std::to_string(info.port);
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// One caller's connections to the brokers, one per broker, made again after a failure.
class Caller {
 public:
  Caller(int client, const std::vector<int>& ports) : client(client), ports(ports), brokers(ports.size()) {}

  Operation Call(int broker, OpKind kind, const std::string& name, const std::string& value = "") {
    Operation op{client, broker, kind, name, value, false, Clock::now(), {}};
    try {
      if (!brokers[broker]) brokers[broker].emplace(ports[broker], "BrokerModuleInterface", 3000);
      Broker& at = *brokers[broker];
      if (kind == OpKind::Register) {
        const size_t colon = value.rfind(':');
        at->Register(MakeInfo(name, value.substr(0, colon), std::stoi(value.substr(colon + 1))));
      } else if (kind == OpKind::Unregister) {
        at->Unregister(name);
      } else {
        ModuleConnectionInfo found;
        at->GetInfo(found, name);
        op.value = ValueOf(found);
      }
      op.ok = true;
      op.completed = Clock::now();
    } catch (const std::exception&) {
      op.completed = Clock::now();
      brokers[broker].reset();
      // A broker that is down refuses at once: no storm of failed calls.
      std::this_thread::sleep_for(milliseconds(20));
    }
    return op;
  }

 private:
  const int client;
  const std::vector<int> ports;
  std::vector<std::optional<Broker>> brokers;
};

// Why partitions cannot be made in this run; empty when they can. As root,
// the run gets a network namespace of its own before any thread starts, so
// that its packet filters touch nothing else.
std::string networkProblem = "not set up";

class NetworkNamespace : public ::testing::Environment {
 public:
  void SetUp() override { networkProblem = EnterNetworkNamespace(); }
};
const auto* const kNetworkNamespace = ::testing::AddGlobalTestEnvironment(new NetworkNamespace);

std::unique_ptr<LoopbackPartitions> MakePartitions() {
  if (!networkProblem.empty()) return nullptr;
  auto partitions = std::make_unique<LoopbackPartitions>(kMembers);
  if (!partitions->Problem().empty()) {
    networkProblem = partitions->Problem();
    return nullptr;
  }
  return partitions;
}

// Connection failures are recorded as failed calls; the library need not print them.
void Quiet(const char*) {}

struct Fault {
  std::string kind;
  Time start;
  Time end;
};

class RegistryHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kBrokers; ++i) {
      brokers.push_back(StartBroker(i, 0));
      ports.push_back(brokers.back()->Port());
      lives.push_back({Clock::now(), {}});
    }
  }

  std::unique_ptr<HostProcess> StartBroker(int index, int port) {
    HostSettings settings;
    settings.name = BrokerName(index);
    settings.port = port;
    if (partitions) settings.launcher = LoopbackPartitions::WithGroup(LoopbackPartitions::kBrokerGroup);
    settings.arguments = {"--option", "registry=etcd",
                          "--option", "etcd_endpoints=" + cluster.Endpoints(),
                          "--option", "etcd_prefix=" + kPrefix,
                          "--option", "registration_ttl_ms=" + std::to_string(kTtl.count()),
                          "--option", "etcd_write_wait_ms=" + std::to_string(kWriteWait.count()),
                          "--renew", "--check-interval", "1000"};
    return StartHost(settings);
  }

  bool Alive(int broker) {
    std::lock_guard<std::mutex> guard(lock);
    return lives[broker].end == Time();
  }
  void Keep(std::vector<Operation>&& ops) {
    std::lock_guard<std::mutex> guard(lock);
    for (Operation& op : ops) operations.push_back(std::move(op));
  }

  // Random Register, Unregister and GetInfo until `end`.
  void Client(int client, Time end, unsigned seed) {
    std::mt19937 random(seed);
    Caller caller(client, ports);
    std::vector<Operation> ops;
    for (int write = 0; Clock::now() < end; ++write) {
      const int broker = static_cast<int>(random() % kBrokers);
      const std::string name = ClientName(static_cast<int>(random() % kNames));
      const unsigned dice = random() % 100;
      if (dice < 45) {
        const std::string value = "c" + std::to_string(client) + "." + std::to_string(write) + ":" +
                                  std::to_string(1000 + client);
        ops.push_back(caller.Call(broker, OpKind::Register, name, value));
      } else if (dice < 60) {
        ops.push_back(caller.Call(broker, OpKind::Unregister, name));
      } else {
        ops.push_back(caller.Call(broker, OpKind::Get, name));
      }
      // A broker answering at once (with writes it cannot commit) would
      // otherwise flood the history.
      std::this_thread::sleep_for(milliseconds(1));
    }
    Keep(std::move(ops));
  }

  // Registers the renewed names again every half second at a live broker
  // until `stopRenewing`, and reads the renewed names and the brokers' own
  // at every live broker every 200 ms until `stop`.
  void Renewer(const std::atomic<bool>& stopRenewing, const std::atomic<bool>& stop,
               unsigned seed) {
    std::mt19937 random(seed);
    Caller renewer(kRenewer, ports);
    Caller prober(kProber, ports);
    std::vector<Operation> ops;
    Time nextRenewal = Clock::now();
    while (!stop) {
      if (!stopRenewing && Clock::now() >= nextRenewal) {
        nextRenewal += milliseconds(500);
        for (int i = 0; i < kRenewed; ++i) {
          for (int attempt = 0; attempt < kBrokers; ++attempt) {
            const int broker = static_cast<int>((random() + attempt) % kBrokers);
            ops.push_back(renewer.Call(broker, OpKind::Register, RenewedName(i), RenewedValue(i)));
            if (ops.back().ok) {
              std::lock_guard<std::mutex> guard(lock);
              if (firstRenewal[i] == Time()) firstRenewal[i] = ops.back().completed;
              break;
            }
          }
        }
      }
      for (int broker = 0; broker < kBrokers; ++broker) {
        if (!Alive(broker)) continue;
        for (int i = 0; i < kRenewed; ++i) ops.push_back(prober.Call(broker, OpKind::Get, RenewedName(i)));
        for (int i = 0; i < kBrokers; ++i) ops.push_back(prober.Call(broker, OpKind::Get, BrokerName(i)));
      }
      std::this_thread::sleep_for(milliseconds(200));
    }
    Keep(std::move(ops));
  }

  // Faults one at a time until `end`, each healed before the next.
  void Nemesis(Time end, unsigned seed) {
    std::mt19937 random(seed);
    const auto between = [&](int low, int high) {
      return milliseconds(low + static_cast<int>(random() % static_cast<unsigned>(high - low)));
    };
    while (Clock::now() < end) {
      std::this_thread::sleep_for(between(1000, 2000));
      const int leader = EtcdLeader(cluster.EndpointList());
      const int target = leader >= 0 ? leader : static_cast<int>(random() % kMembers);
      const int follower = (target + 1 + static_cast<int>(random() % (kMembers - 1))) % kMembers;
      const unsigned choice = random() % (partitions ? 9 : 7);
      Fault fault{"", Clock::now(), {}};
      switch (choice) {
        case 0: fault.kind = "SIGKILL of the leader"; KillMembers({target}, between(2000, 4000)); break;
        case 1: fault.kind = "SIGKILL of a follower"; KillMembers({follower}, between(2000, 4000)); break;
        case 2: fault.kind = "SIGSTOP of the leader"; PauseMembers({target}, between(2000, 4000)); break;
        case 3: fault.kind = "SIGSTOP of a follower"; PauseMembers({follower}, between(2000, 4000)); break;
        case 4: fault.kind = "quorum loss (SIGKILL of two)"; KillMembers({target, follower}, between(3000, 5000)); break;
        case 5: fault.kind = "quorum loss (SIGSTOP of two)"; PauseMembers({target, follower}, between(3000, 5000)); break;
        case 6: fault.kind = "SIGKILL of a broker"; KillBroker(static_cast<int>(random() % kBrokers)); break;
        case 7: fault.kind = "leader cut from its peers"; CutFromPeers(target, between(2000, 4000)); break;
        default: fault.kind = "leader cut from the brokers"; CutFromBrokers(target, between(2000, 4000)); break;
      }
      fault.end = Clock::now();
      ASSERT_TRUE(cluster.WaitForQuorum()) << "the cluster did not commit again after " << fault.kind;
      // etcd times leases by its own clock: a loss of quorum as long as the
      // records' time to live expires them at the heal, until the renewals
      // and keeper checks after it have landed. etcd 3.4.23 (Debian 12's)
      // also lets a leader that was paused or cut off revoke, when it comes
      // back, the leases it saw expire meanwhile, though the new leader
      // kept them alive (etcd issue 15247). A leader cut from the brokers
      // keeps timing the leases while the brokers' calls to it wait out
      // their deadlines, so renewals answered pending may come too late.
      if (choice == 2 || choice == 4 || choice == 5 || choice == 7 || choice == 8) {
        std::lock_guard<std::mutex> guard(lock);
        leaseLapses.push_back({fault.start, Clock::now() + kLapseAfterHeal});
      }
      std::lock_guard<std::mutex> guard(lock);
      faults.push_back(fault);
    }
  }

  void KillMembers(const std::vector<int>& members, milliseconds down) {
    for (int member : members) cluster.Kill(member);
    std::this_thread::sleep_for(down);
    for (int member : members) cluster.Restart(member);
  }

  void PauseMembers(const std::vector<int>& members, milliseconds down) {
    for (int member : members) ::kill(cluster.Pid(member), SIGSTOP);
    std::this_thread::sleep_for(down);
    for (int member : members) ::kill(cluster.Pid(member), SIGCONT);
  }

  void CutFromPeers(int member, milliseconds down) {
    std::vector<int> peerPorts;
    for (int i = 0; i < kMembers; ++i) peerPorts.push_back(cluster.PeerPort(i));
    partitions->CutFromPeers(member, peerPorts);
    ASSERT_EQ(partitions->Problem(), "");
    // The cut works once the others elect a leader among themselves.
    std::vector<std::string> others;
    for (int i = 0; i < kMembers; ++i) {
      if (i != member) others.push_back(cluster.EndpointList()[i]);
    }
    EXPECT_TRUE(Eventually([&] { return EtcdLeader(others) >= 0; }, std::chrono::seconds(5)))
        << "member " << member << " cut from its peers, and no other member leads";
    std::this_thread::sleep_for(down);
    partitions->Heal();
  }

  void CutFromBrokers(int member, milliseconds down) {
    partitions->CutFromBrokers(member, cluster.ClientPort(member));
    ASSERT_EQ(partitions->Problem(), "");
    std::this_thread::sleep_for(down);
    partitions->Heal();
  }

  // Kills a broker, leaves it down until its own record must have expired
  // everywhere, and starts it again on its port.
  void KillBroker(int broker) {
    const Time killed = Clock::now();
    {
      std::lock_guard<std::mutex> guard(lock);
      lives[broker].end = killed;
    }
    brokers[broker]->Kill();
    std::this_thread::sleep_for(kOwnExpiryBound + milliseconds(1500));
    std::unique_ptr<HostProcess> restarted;
    for (int attempt = 0; !restarted; ++attempt) {
      try {
        restarted = StartBroker(broker, ports[broker]);
      } catch (const std::runtime_error&) {
        if (attempt == 5) throw;
        std::this_thread::sleep_for(milliseconds(200));
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    deaths.push_back({broker, lives[broker].start, killed, Clock::now()});
    endedLogs.push_back({broker, brokers[broker]->Log()});
    brokers[broker] = std::move(restarted);
    lives[broker] = {Clock::now(), {}};
  }

  // etcd's content of the names, read through a quorum.
  std::map<std::string, std::string> EtcdContent(brokermodule::EtcdClient& client) {
    etcdserverpb::RangeRequest request;
    request.set_key(kPrefix);
    request.set_range_end(PrefixEnd(kPrefix));
    std::map<std::string, std::string> content;
    const etcdserverpb::RangeResponse response = client.Range(request);
    for (const auto& kv : response.kvs()) {
      if (kv.key() == kPrefix) continue;  // the brokers' fence
      const std::string name = kv.key().substr(kPrefix.size());
      content[name] = DecodedValue(name, kv.value());
    }
    return content;
  }

  // After the final heal: polls every broker's answers for every name until
  // they equal etcd's content; the time each took, and what still differs.
  std::vector<history::FinalView> Converge(std::vector<double>& times) {
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back(ClientName(i));
    for (int i = 0; i < kRenewed; ++i) names.push_back(RenewedName(i));
    for (int i = 0; i < kBrokers; ++i) names.push_back(BrokerName(i));
    brokermodule::EtcdClient client(cluster.EndpointList(), milliseconds(1000));
    Caller reader(kProber + 1, ports);
    std::vector<history::FinalView> views(kBrokers);
    times.assign(kBrokers, -1);
    const Time start = Clock::now();
    while (Clock::now() - start < kConvergenceBound) {
      std::map<std::string, std::string> content;
      try {
        content = EtcdContent(client);
      } catch (const brokermodule::RegistryError&) {
        std::this_thread::sleep_for(milliseconds(100));
        continue;
      }
      bool all = true;
      for (int broker = 0; broker < kBrokers; ++broker) {
        if (times[broker] >= 0) continue;
        views[broker] = {broker, {}};
        for (const std::string& name : names) {
          const Operation read = reader.Call(broker, OpKind::Get, name);
          const std::string& held = content[name];
          if (!read.ok || read.value != held) {
            views[broker].differences[name] = {read.ok ? read.value : "(no answer)", held};
          }
        }
        if (views[broker].differences.empty()) times[broker] = Seconds(Clock::now() - start);
        all = all && views[broker].differences.empty();
      }
      if (all) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return views;
  }

  struct Death {
    int broker;
    Time started;
    Time killed;
    Time restarted;
  };
  struct Life {
    Time start;
    Time end;  // zero while alive
  };

  std::unique_ptr<LoopbackPartitions> partitions = MakePartitions();
  EtcdCluster cluster{kMembers, {}, [this](int index) {
    return partitions ? LoopbackPartitions::WithGroup(LoopbackPartitions::MemberGroup(index))
                      : std::vector<std::string>();
  }};
  EtcdHistory recorder{cluster.EndpointList(), kWatched, kPrefix};
  std::vector<std::unique_ptr<HostProcess>> brokers;
  std::vector<int> ports;

  std::mutex lock;  // guards everything below
  std::vector<Life> lives;
  std::vector<Death> deaths;
  std::vector<Operation> operations;
  std::vector<Fault> faults;
  std::vector<std::pair<Time, Time>> leaseLapses;
  Time firstRenewal[kRenewed] = {};
  std::vector<std::pair<int, std::string>> endedLogs;  // of killed brokers, by broker
};

size_t Count(const history::Result& result, history::AnomalyKind kind) {
  const auto found = result.counts.find(kind);
  return found == result.counts.end() ? 0 : found->second;
}

void PrintSummary(const history::History& history, const history::Result& result,
                  const std::vector<Fault>& faults, const std::vector<double>& convergence,
                  Time origin, double seconds) {
  std::map<std::pair<int, bool>, size_t> ops;
  for (const Operation& op : history.operations) ++ops[{static_cast<int>(op.kind), op.ok}];
  std::map<std::string, size_t> faultCounts;
  for (const Fault& fault : faults) ++faultCounts[fault.kind];
  std::map<history::AnomalyKind, std::vector<const history::Anomaly*>> anomalies;
  for (int kind = 0; kind < history::kAnomalyKinds; ++kind) anomalies[static_cast<history::AnomalyKind>(kind)];
  for (const history::Anomaly& anomaly : result.anomalies) anomalies[anomaly.kind].push_back(&anomaly);

  std::ostringstream out;
  out << "=== registry history: " << std::fixed << std::setprecision(1) << seconds << " s, "
      << kMembers << " etcd members, " << kBrokers << " brokers, " << kClients << " clients, "
      << kNames << " names, " << history.events.size() << " etcd revisions\n";
  out << std::left << std::setw(32) << "operation" << std::right << std::setw(10) << "answered"
      << std::setw(10) << "failed" << "\n";
  static const char* const kKinds[] = {"Register", "Unregister", "GetInfo"};
  for (int kind = 0; kind < 3; ++kind) {
    out << std::left << std::setw(32) << kKinds[kind] << std::right << std::setw(10)
        << ops[{kind, true}] << std::setw(10) << ops[{kind, false}] << "\n";
  }
  out << std::left << std::setw(32) << "fault" << std::right << std::setw(10) << "count" << "\n";
  for (const auto& [kind, count] : faultCounts) {
    out << std::left << std::setw(32) << kind << std::right << std::setw(10) << count << "\n";
  }
  out << std::left << std::setw(32) << "anomaly" << std::right << std::setw(10) << "count" << "\n";
  for (int kind = 0; kind < history::kAnomalyKinds; ++kind) {
    const auto anomalyKind = static_cast<history::AnomalyKind>(kind);
    out << std::left << std::setw(32) << history::KindName(anomalyKind) << std::right
        << std::setw(10) << Count(result, anomalyKind) << "\n";
  }
  out << "missing but excused: " << result.excused.replaced << " replaced while pending, "
      << result.excused.superseded << " superseded (answered pending, or overtaken by a concurrent change), "
      << result.excused.lostAtKill << " pending at a killed broker; "
      << result.excused.landedAfterExpiry << " values landed again after etcd expired them at a heal\n";
  out << "faults (s):";
  for (const Fault& fault : faults) {
    out << " [" << std::setprecision(1) << Seconds(fault.start - origin) << ".."
        << Seconds(fault.end - origin) << " " << fault.kind << "]";
  }
  out << "\n";
  out << "brokers equal to etcd after the heal within (s):";
  for (double time : convergence) {
    if (time < 0) out << " never"; else out << " " << std::setprecision(3) << time;
  }
  out << "\n";
  for (const auto& [kind, list] : anomalies) {
    if (list.empty()) continue;
    out << "--- " << history::KindName(kind) << " (first " << std::min<size_t>(list.size(), 5)
        << " of " << Count(result, kind) << ")\n";
    for (size_t i = 0; i < list.size() && i < 5; ++i) out << "  " << list[i]->text << "\n";
  }
  std::cout << out.str() << std::flush;
}

// With HISTORY_DUMP=FILE, the whole history goes to FILE, one line each
// (with the time the watch delivered each revision), and each broker's log,
// earliest first, to FILE.broker<N>.log.
void Dump(const history::History& history, Time origin,
          const std::vector<std::pair<int, std::string>>& logs) {
  const char* path = std::getenv("HISTORY_DUMP");
  if (path == nullptr) return;
  std::ofstream file(path);
  for (const Operation& op : history.operations) file << history::Describe(op, origin) << "\n";
  for (const history::Event& event : history.events) {
    file << "revision " << event.revision << " " << moduleserverlib::EscapeForLog(event.name) << " = "
         << (event.value.empty() ? "(deleted)" : moduleserverlib::EscapeForLog(event.value))
         << " [" << std::fixed << std::setprecision(3) << Seconds(event.delivered - origin)
         << " s]\n";
  }
  std::map<int, std::ofstream> brokerLogs;
  for (const auto& [broker, text] : logs) {
    auto found = brokerLogs.find(broker);
    if (found == brokerLogs.end()) {
      const std::string name = std::string(path) + ".broker" + std::to_string(broker) + ".log";
      found = brokerLogs.emplace(broker, name).first;
    }
    found->second << text;
  }
}

// Waits until the records written before `from` must have expired, and
// 1.5 s longer; returns the time their expiry is counted from. A leader
// elected meanwhile (the member cut off last may call an election once
// it is back) gives every lease its whole time to live again, so the
// count starts again from the election (when the term is seen to rise).
Time AwaitExpiries(const std::vector<std::string>& endpoints, Time from) {
  uint64_t term = EtcdTerm(endpoints);
  const Time limit = from + std::chrono::seconds(30);
  while (Clock::now() < std::min(limit, from + kExpiryBound + milliseconds(1500))) {
    std::this_thread::sleep_for(milliseconds(100));
    const uint64_t now = EtcdTerm(endpoints);
    if (now > term) from = Clock::now();
    term = std::max(term, now);
  }
  return from;
}

// For each lost write: etcd's revisions of its name from 2 s before it was
// sent, and the brokers' log lines naming its record, so that a failed run
// in CI tells what happened to it.
void PrintLostWrites(const history::History& history, const history::Result& result,
                     const std::vector<std::pair<int, std::string>>& logs, Time origin) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3);
  for (const history::Anomaly& anomaly : result.anomalies) {
    if (!anomaly.write) continue;
    const Operation& write = *anomaly.write;
    out << "--- etcd's revisions of " << moduleserverlib::EscapeForLog(write.name)
        << " from 2 s before " << history::Describe(write, origin) << "\n";
    for (const history::Event& event : history.events) {
      if (event.name != write.name || event.delivered < write.invoked - std::chrono::seconds(2)) {
        continue;
      }
      out << "  " << event.revision << " "
          << (event.value.empty() ? "(deleted)" : moduleserverlib::EscapeForLog(event.value))
          << " [" << Seconds(event.delivered - origin) << " s]\n";
    }
    const std::string record = "[" + moduleserverlib::EscapeForLog(write.name) + ":" +
                               moduleserverlib::EscapeForLog(write.value) + "]";
    out << "--- the brokers' log lines naming " << record << "\n";
    for (const auto& [broker, text] : logs) {
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (line.find(record) == std::string::npos) continue;
        out << "  broker " << broker << ": " << line << "\n";
      }
    }
  }
  std::cout << out.str() << std::flush;
}

TEST_F(RegistryHistory, NoAnomalyUnderMemberAndBrokerFaults) {
  apache::thrift::GlobalOutput.setOutputFunction(Quiet);
  const unsigned seed = Seed();
  const int seconds = RunSeconds();
  std::cout << "registry history: " << seconds << " s, seed " << seed << std::endl;
  if (!partitions) std::cout << "partitions skipped: " << networkProblem << std::endl;
  const Time start = Clock::now();
  const Time end = start + std::chrono::seconds(seconds);

  std::atomic<bool> stopRenewing{false};
  std::atomic<bool> stopProbing{false};
  std::thread renewer([&] { Renewer(stopRenewing, stopProbing, seed + 100); });
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] { Client(client, end, seed + static_cast<unsigned>(client)); });
  }
  std::thread nemesis([&] { Nemesis(end, seed + 200); });
  for (std::thread& client : clients) client.join();
  nemesis.join();
  ASSERT_TRUE(cluster.WaitForQuorum());

  std::vector<double> convergence;
  std::vector<history::FinalView> views = Converge(convergence);
  // The renewed records, left alone, expire everywhere; the prober goes on
  // reading them meanwhile.
  stopRenewing = true;
  const Time renewalsEnd = Clock::now();
  const Time expiryFrom = AwaitExpiries(cluster.EndpointList(), renewalsEnd);
  const Time probesEnd = Clock::now();
  stopProbing = true;
  renewer.join();
  ASSERT_TRUE(recorder.CatchUp(std::chrono::seconds(30))) << "the history watch did not catch up";
  ASSERT_EQ(recorder.Problem(), "");

  history::History history;
  history.operations = std::move(operations);
  history.events = recorder.Events();
  history.finalViews = std::move(views);
  history.pendingBound = kWriteWait;
  history.leaseLapses = leaseLapses;
  history.renewalsEnd = renewalsEnd;
  for (int i = 0; i < kRenewed; ++i) {
    history.renewed.insert(RenewedName(i));
    history.windows.push_back({RenewedName(i), false, expiryFrom + kExpiryBound, probesEnd,
                               "its renewals stopped"});
    if (firstRenewal[i] != Time()) {
      history.windows.push_back({RenewedName(i), true, firstRenewal[i] + kWarmUp, renewalsEnd,
                                 "renewed every 0.5 s"});
    }
  }
  for (const Death& death : deaths) {
    history.brokerKills.emplace(death.broker, death.killed);
    history.windows.push_back({BrokerName(death.broker), true, death.started + kWarmUp, death.killed,
                               "its broker alive"});
    history.windows.push_back({BrokerName(death.broker), false, death.killed + kOwnExpiryBound,
                               death.restarted, "its broker killed"});
  }
  for (int broker = 0; broker < kBrokers; ++broker) {
    history.windows.push_back({BrokerName(broker), true, lives[broker].start + kWarmUp, renewalsEnd,
                               "its broker alive"});
  }
  const history::Result result = history::Check(history);
  std::vector<std::pair<int, std::string>> logs = endedLogs;
  for (int broker = 0; broker < kBrokers; ++broker) {
    logs.push_back({broker, brokers[broker]->Log()});
  }
  Dump(history, start, logs);
  PrintLostWrites(history, result, logs, start);
  PrintSummary(history, result, faults, convergence, start, Seconds(Clock::now() - start));
  EXPECT_TRUE(result.anomalies.empty()) << "anomalies (above)";
}

}  // namespace
}  // namespace ovra::testing
