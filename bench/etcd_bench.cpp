// Figures of the etcd-backed registry against a running cluster, each
// printed as one line of key=value figures.
//
//   bench_etcd --endpoints H:P[,H:P...] [--records N] [--samples S]
//     how long a new registry takes to hold N records (the read a restarted
//     broker makes), and the delay from a store at one registry to its
//     visibility at another (p50/p99). Its records live under a prefix of
//     their own, removed at the end.
//   bench_etcd puts --endpoints H:P[,H:P...] --prefix P --names N --connections C --seconds S
//     the broker's write path without the broker: C threads, each putting
//     the records of benchrecords.h (key P + name, the value a broker stores,
//     a new port every call) through one EtcdClient with a Txn of one put
//     conditioned on the key's mod revision, and waiting for it, as C
//     callers of Register wait for theirs; calls/s and p50/p99 latency, in
//     the load generator's line format.
//   bench_etcd notice --endpoints H:P --pid PID
//     the time from SIGSTOP of the etcd member PID (on H:P) until a registry
//     following it reports its watch lost; SIGCONT after.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "benchrecords.h"
#include "broker/etcd/etcdclient.h"
#include "broker/etcd/etcdregistry.h"
#include "broker/etcd/recordvalue.h"
#include "broker/registry.h"
#include "moduleserver/diagnostics/logwriter.h"

namespace {

using ovra::brokermodule::EtcdClient;
using ovra::brokermodule::EtcdRegistry;
using ovra::brokermodule::EtcdSettings;
using Clock = std::chrono::steady_clock;

ModuleConnectionInfo Info(const std::string& name, int32_t port) {
  ModuleConnectionInfo info;
  info.__set_name(name);
  info.__set_host("10.0.0.1");
  info.__set_port(port);
  return info;
}

// "r" + i and the like, built without operator+ (whose inlined copies GCC 12
// warns about wrongly).
std::string Numbered(const char* head, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%d", head, i);
  return text;
}

double Ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Stores names "r0" ... from `threads` threads at once, as many callers would.
void Preload(EtcdRegistry& registry, int records, int threads) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = t; i < records; i += threads) registry.Store(Info(Numbered("r", i), 1 + i));
    });
  }
  for (std::thread& worker : workers) worker.join();
}

// H:P[,H:P...] as a list.
std::vector<std::string> Endpoints(const std::string& text) {
  std::vector<std::string> endpoints;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    endpoints.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return endpoints;
    start = comma + 1;
  }
}

// The registry figures: restart read and visibility at another registry.
int RegistryFigures(std::map<std::string, std::string>& values) {
  const int records = values.count("--records") ? std::atoi(values["--records"].c_str()) : 10'000;
  const int samples = values.count("--samples") ? std::atoi(values["--samples"].c_str()) : 1000;
  EtcdSettings settings;
  settings.endpoints = Endpoints(values["--endpoints"]);
  settings.prefix = "/bench-etcd-" + std::to_string(getpid()) + "/";
  settings.startWait = std::chrono::seconds(60);
  auto log = std::make_shared<ovra::moduleserverlib::Logger>(
      3, std::make_shared<ovra::moduleserverlib::LogWriter>());

  auto writer = std::make_unique<EtcdRegistry>(settings, log);
  auto reader = std::make_unique<EtcdRegistry>(settings, log);
  const auto preloadStart = Clock::now();
  Preload(*writer, records, 32);
  while (reader->Size() < static_cast<size_t>(records)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double preloadMs = Ms(Clock::now() - preloadStart);

  const auto readStart = Clock::now();
  auto restarted = std::make_unique<EtcdRegistry>(settings, log);
  const double readMs = Ms(Clock::now() - readStart);
  const size_t held = restarted->Size();
  restarted.reset();

  std::vector<double> delays;
  for (int i = 0; i < samples; ++i) {
    const std::string name = Numbered("v", i);
    ModuleConnectionInfo found;
    const auto start = Clock::now();
    writer->Store(Info(name, 1 + i));
    while (!reader->Find(name, found)) std::this_thread::yield();
    delays.push_back(Ms(Clock::now() - start));
  }
  std::sort(delays.begin(), delays.end());
  const auto at = [&](double q) { return delays[static_cast<size_t>(q * (delays.size() - 1))]; };

  for (int i = 0; i < records; ++i) writer->Remove(Numbered("r", i));
  for (int i = 0; i < samples; ++i) writer->Remove(Numbered("v", i));
  std::printf("records=%d preload_ms=%.0f restart_read_ms=%.1f restart_held=%zu "
              "visible_p50_ms=%.2f visible_p99_ms=%.2f samples=%d\n",
              records, preloadMs, readMs, held, at(0.5), at(0.99), samples);
  return held == static_cast<size_t>(records) ? 0 : 1;
}

// One putting thread's figures.
struct PutResult {
  int64_t errors = 0;
  std::vector<uint32_t> latencyNs;
};

// A put of `record` under `key` conditioned on the key's mod revision
// `known` (0: absent), reading the key when the condition fails.
etcdserverpb::TxnRequest ConditionalPut(const std::string& key, const ModuleConnectionInfo& record,
                                        const std::string& writeId, int64_t known) {
  etcdserverpb::TxnRequest txn;
  etcdserverpb::Compare* compare = txn.add_compare();
  compare->set_key(key);
  compare->set_result(etcdserverpb::Compare::EQUAL);
  compare->set_target(known == 0 ? etcdserverpb::Compare::VERSION : etcdserverpb::Compare::MOD);
  if (known != 0) compare->set_mod_revision(known);
  etcdserverpb::PutRequest* put = txn.add_success()->mutable_request_put();
  put->set_key(key);
  put->set_value(ovra::brokermodule::EncodeRecord(record, writeId));
  txn.add_failure()->mutable_request_range()->set_key(key);
  return txn;
}

void PutUntil(EtcdClient& client, const std::string& prefix, int names, int thread,
              Clock::time_point stop, PutResult& result) {
  // The same pseudo-random order of names as the load generator's threads.
  uint64_t state = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(thread + 1);
  std::map<int, int64_t> known;  // mod revisions this thread saw
  for (int64_t call = 0;; ++call) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const int index = static_cast<int>((state >> 33) % static_cast<uint64_t>(names));
    const auto before = Clock::now();
    if (before >= stop) return;
    const std::string key = prefix + BenchName(index);
    ModuleConnectionInfo record = BenchRecord(index);
    record.__set_port(static_cast<int32_t>(1024 + call % 60000));
    const std::string writeId = Numbered("bench-", thread) + "-" + std::to_string(call);
    try {
      // Another thread's write to the name moves the condition on.
      for (int tries = 0; tries < 8; ++tries) {
        const etcdserverpb::TxnResponse response =
            client.Txn(ConditionalPut(key, record, writeId, known[index]));
        if (response.succeeded()) {
          known[index] = response.header().revision();
          break;
        }
        const auto& range = response.responses(0).response_range();
        known[index] = range.kvs_size() > 0 ? range.kvs(0).mod_revision() : 0;
      }
    } catch (const ovra::brokermodule::RegistryError& error) {
      if (++result.errors == 1) std::fprintf(stderr, "put failed: %s\n", error.what());
      continue;
    }
    result.latencyNs.push_back(static_cast<uint32_t>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count(),
        UINT32_MAX)));
  }
}

double PercentileUs(std::vector<uint32_t>& values, double fraction) {
  if (values.empty()) return 0;
  const auto position = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(position), values.end());
  return values[position] / 1000.0;
}

// The value of option `key`, or `fallback` when it is not given.
std::string Value(const std::map<std::string, std::string>& values, const std::string& key,
                  const std::string& fallback) {
  const auto it = values.find(key);
  return it == values.end() ? fallback : it->second;
}

// Direct puts, timed as the load generator times calls.
int Puts(std::map<std::string, std::string>& values) {
  const std::string prefix = Value(values, "--prefix", "/bench-puts/");
  const int names = std::max(1, std::atoi(Value(values, "--names", "100").c_str()));
  const int threads = std::max(1, std::atoi(Value(values, "--connections", "16").c_str()));
  const double seconds = std::atof(Value(values, "--seconds", "2").c_str());
  EtcdClient client(Endpoints(values["--endpoints"]), std::chrono::milliseconds(1000));
  // The channel is connected before the clock starts, as the broker's is.
  etcdserverpb::RangeRequest first;
  first.set_key(prefix);
  client.Range(first);

  std::vector<PutResult> results(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  const auto begin = Clock::now();
  const auto stop =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(PutUntil, std::ref(client), std::cref(prefix), names, t, stop,
                         std::ref(results[static_cast<size_t>(t)]));
  }
  for (std::thread& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  PutResult total;
  for (PutResult& result : results) {
    total.errors += result.errors;
    total.latencyNs.insert(total.latencyNs.end(), result.latencyNs.begin(), result.latencyNs.end());
  }
  const size_t calls = total.latencyNs.size();
  std::printf("mode=puts connections=%d names=%d calls=%zu seconds=%.3f cps=%.0f p50_us=%.1f "
              "p99_us=%.1f errors=%lld misses=0\n",
              threads, names, calls, elapsed, static_cast<double>(calls) / elapsed,
              PercentileUs(total.latencyNs, 0.50), PercentileUs(total.latencyNs, 0.99),
              static_cast<long long>(total.errors));
  return total.errors == 0 ? 0 : 1;
}

// The time until a registry notices that its member stopped answering.
int Notice(std::map<std::string, std::string>& values) {
  const pid_t member = static_cast<pid_t>(std::atoi(Value(values, "--pid", "0").c_str()));
  if (member <= 0) throw std::invalid_argument("notice needs --pid");
  EtcdSettings settings;
  settings.endpoints = Endpoints(values["--endpoints"]);
  settings.prefix = "/bench-notice-" + std::to_string(getpid()) + "/";
  auto log = std::make_shared<ovra::moduleserverlib::Logger>(
      3, std::make_shared<ovra::moduleserverlib::LogWriter>());
  EtcdRegistry registry(settings, log);
  const auto start = Clock::now();
  kill(member, SIGSTOP);
  while (registry.SyncProblem().find("watch") == std::string::npos &&
         Clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double ms = Ms(Clock::now() - start);
  kill(member, SIGCONT);
  std::printf("mode=notice ms=%.0f progress_timeout_ms=%lld\n", ms,
              static_cast<long long>(settings.progressTimeout.count()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool puts = mode == "puts";
  const bool notice = mode == "notice";
  std::map<std::string, std::string> values;
  for (int i = puts || notice ? 2 : 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  if (!values.count("--endpoints")) {
    std::fprintf(stderr,
                 "usage: bench_etcd --endpoints H:P[,H:P...] [--records N] [--samples S]\n"
                 "       bench_etcd puts --endpoints H:P[,H:P...] [--prefix P] [--names N] "
                 "[--connections C] [--seconds S]\n"
                 "       bench_etcd notice --endpoints H:P --pid PID\n");
    return 2;
  }
  try {
    if (notice) return Notice(values);
    return puts ? Puts(values) : RegistryFigures(values);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_etcd: %s\n", error.what());
    return 1;
  }
}
