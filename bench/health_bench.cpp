// The CPU the broker's health checks cost: a HealthChecker over a
// ModuleRegister of N records (default 10,000) spread over the given module
// hosts, at a period of P ms (default 1000), measured for S seconds after a
// first round. Counts this process's CPU time only (the checked hosts are
// other processes) and prints one line of key=value figures; cpu_share is
// in cores.
//
//   bench_health --targets H:P[,H:P...] [--records N] [--period-ms P] [--seconds S]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/healthchecker.h"
#include "broker/memory/moduleregister.h"

namespace {

using ovra::brokermodule::HealthChecker;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int64_t Checks(const HealthChecker& checker) {
  const auto buckets = checker.Latencies().buckets;
  return std::accumulate(buckets.begin(), buckets.end(), int64_t{0});
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  std::vector<std::pair<std::string, int>> targets;
  std::istringstream list(values["--targets"]);
  for (std::string target; std::getline(list, target, ',');) {
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos) continue;
    targets.emplace_back(target.substr(0, colon), std::atoi(target.c_str() + colon + 1));
  }
  if (targets.empty()) {
    std::fprintf(stderr, "usage: bench_health --targets H:P[,H:P...] [--records N] "
                         "[--period-ms P] [--seconds S]\n");
    return 2;
  }
  const int records = values.count("--records") ? std::atoi(values["--records"].c_str()) : 10000;
  const int periodMs = values.count("--period-ms") ? std::atoi(values["--period-ms"].c_str()) : 1000;
  const double seconds = values.count("--seconds") ? std::atof(values["--seconds"].c_str()) : 5;

  auto registry = std::make_shared<ovra::brokermodule::ModuleRegister>();
  for (int i = 0; i < records; ++i) {
    ModuleConnectionInfo info;
    char name[32];
    std::snprintf(name, sizeof name, "module-%07d", i);
    info.name = name;
    info.host = targets[i % targets.size()].first;
    info.port = targets[i % targets.size()].second;
    registry->Store(info);
  }
  ovra::brokermodule::HealthSettings settings;
  settings.period = std::chrono::milliseconds(periodMs);
  HealthChecker checker(registry, std::make_unique<ovra::brokermodule::MemoryHealthStore>(),
                        settings, nullptr);
  // The first round opens the connections; the measure starts after it.
  const auto firstRoundLimit = std::chrono::steady_clock::now() + 4 * settings.period;
  while (Checks(checker) < records && std::chrono::steady_clock::now() < firstRoundLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int64_t checksBefore = Checks(checker);
  const double cpuBefore = CpuSeconds();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double cpu = CpuSeconds() - cpuBefore;
  const int64_t checks = Checks(checker) - checksBefore;
  std::printf("records=%d period_ms=%d seconds=%.2f checks_per_s=%.0f cpu_share=%.3f "
              "cpu_us_per_check=%.1f unhealthy=%zu\n",
              records, periodMs, wall, checks / wall, cpu / wall,
              checks > 0 ? cpu * 1e6 / checks : 0.0, checker.Unhealthy());
  return 0;
}
