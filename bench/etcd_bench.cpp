// Figures of the etcd-backed registry against a running cluster: how long a
// new registry takes to hold N records (the read a restarted broker makes),
// and the delay from a store at one registry to its visibility at another
// (p50/p99). Prints one line of key=value figures. Its records live under a
// prefix of their own, removed at the end.
//
//   bench_etcd --endpoints H:P[,H:P...] [--records N] [--samples S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "broker/etcd/etcdregistry.h"
#include "moduleserverlib/diagnostics/logwriter.h"

namespace {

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

double Ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Stores names "r0" ... from `threads` threads at once, as many callers would.
void Preload(EtcdRegistry& registry, int records, int threads) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = t; i < records; i += threads) registry.Store(Info("r" + std::to_string(i), 1 + i));
    });
  }
  for (std::thread& worker : workers) worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  if (!values.count("--endpoints")) {
    std::fprintf(stderr, "usage: bench_etcd --endpoints H:P[,H:P...] [--records N] [--samples S]\n");
    return 2;
  }
  const int records = values.count("--records") ? std::atoi(values["--records"].c_str()) : 10'000;
  const int samples = values.count("--samples") ? std::atoi(values["--samples"].c_str()) : 1000;
  EtcdSettings settings;
  settings.endpoints.clear();
  for (size_t start = 0;;) {
    const size_t comma = values["--endpoints"].find(',', start);
    settings.endpoints.push_back(values["--endpoints"].substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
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
    const std::string name = "v" + std::to_string(i);
    ModuleConnectionInfo found;
    const auto start = Clock::now();
    writer->Store(Info(name, 1 + i));
    while (!reader->Find(name, found)) std::this_thread::yield();
    delays.push_back(Ms(Clock::now() - start));
  }
  std::sort(delays.begin(), delays.end());
  const auto at = [&](double q) { return delays[static_cast<size_t>(q * (delays.size() - 1))]; };

  for (int i = 0; i < records; ++i) writer->Remove("r" + std::to_string(i));
  for (int i = 0; i < samples; ++i) writer->Remove("v" + std::to_string(i));
  std::printf("records=%d preload_ms=%.0f restart_read_ms=%.1f restart_held=%zu "
              "visible_p50_ms=%.2f visible_p99_ms=%.2f samples=%d\n",
              records, preloadMs, readMs, held, at(0.5), at(0.99), samples);
  return held == static_cast<size_t>(records) ? 0 : 1;
}
