// Micro-benchmarks of the broker's and the framework's hot pieces: the
// registry's Store and Find at 1,000 and 1,000,000 records (1 and 16
// threads), a log line through ModuleLog and through a Logger to a LogWriter
// that the host's writing thread empties into /dev/null, NewRequestId, and
// the text forms of the records.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "benchrecords.h"
#include "broker/memory/moduleregister.h"
#include "host/server/callmetrics.h"
#include "host/ops/logsink.h"
#include "host/ops/logwritingthread.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/diagnostics/logwriter.h"
#include "moduleserver/diagnostics/modulelog.h"
#include "moduleserver/diagnostics/requestid.h"
#include "moduleserver/outbound/moduleconnection.h"
#include "moduleserver/wire/records.h"

namespace {

using ovra::brokermodule::ModuleRegister;
using ovra::brokermodule::Registry;
namespace msl = ovra::moduleserverlib;

// One filled register per size, shared by every benchmark and thread, used
// through the Registry interface as the broker handler uses it.
Registry& FilledRegister(int size) {
  static std::mutex lock;
  static std::map<int, std::unique_ptr<Registry>> registers;
  std::lock_guard<std::mutex> guard(lock);
  auto& entry = registers[size];
  if (!entry) {
    entry = std::make_unique<ModuleRegister>();
    for (int i = 0; i < size; ++i) entry->Store(BenchRecord(i));
  }
  return *entry;
}

uint32_t NextIndex(uint64_t& state, int size) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<uint32_t>((state >> 33) % static_cast<uint64_t>(size));
}

void BM_RegisterFind(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Registry& records = FilledRegister(size);
  std::vector<std::string> names;
  for (int i = 0; i < 4096; ++i) names.push_back(BenchName((i * 7919) % size));
  uint64_t seed = static_cast<uint64_t>(state.thread_index() + 1);
  ModuleConnectionInfo out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(records.Find(names[NextIndex(seed, 4096)], out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterFind)->Arg(1000)->Arg(1000000)->Threads(1)->Threads(16)->UseRealTime();

// Store replaces existing records, so the register keeps its size.
void BM_RegisterStore(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Registry& records = FilledRegister(size);
  std::vector<ModuleConnectionInfo> infos;
  for (int i = 0; i < 4096; ++i) infos.push_back(BenchRecord((i * 7919) % size));
  uint64_t seed = static_cast<uint64_t>(state.thread_index() + 1);
  for (auto _ : state) records.Store(infos[NextIndex(seed, 4096)]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterStore)->Arg(1000)->Arg(1000000)->Threads(1)->Threads(16)->UseRealTime();

// A LogWriter emptied by the host's writing thread into a sink on /dev/null.
class DrainedWriter {
 public:
  DrainedWriter()
      : writer(std::make_shared<msl::LogWriter>()),
        thread(writer, std::make_shared<ovra::host::LogSink>("/dev/null")) {}
  std::shared_ptr<msl::LogWriter> writer;

 private:
  ovra::host::LogWritingThread thread;
};

DrainedWriter& Writer() {
  static DrainedWriter writer;
  return writer;
}

const std::string kLine = "Registered [module-0000042:10.0.0.42:1066]";

void BM_ModuleLogLine(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, [] {
    msl::ModuleLog::Instance().Initialize(std::make_shared<msl::Logger>(7, Writer().writer), false);
  });
  for (auto _ : state) msl::ModuleLog::Instance().Log(7, kLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleLogLine)->Threads(1)->Threads(16)->UseRealTime();

// The handler's path: straight to the Logger, no thread prefix.
void BM_LoggerLine(benchmark::State& state) {
  static msl::Logger logger(7, Writer().writer);
  for (auto _ : state) logger.Log(7, kLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerLine)->Threads(1)->Threads(16)->UseRealTime();

void BM_LoggerLineDropped(benchmark::State& state) {
  static msl::Logger logger(6, Writer().writer);
  for (auto _ : state) logger.Log(7, kLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerLineDropped);

// What --http adds to every served call: the metrics event handler's two
// hooks (clock reads, per-thread cache, relaxed counter increments).
void BM_CallMetricsCall(benchmark::State& state) {
  static ovra::host::CallMetrics metrics;
  const char* name = "BrokerModuleInterface.GetInfo";
  for (auto _ : state) metrics.freeContext(metrics.getContext(name, nullptr), name);
}
BENCHMARK(BM_CallMetricsCall)->Threads(1)->Threads(16)->UseRealTime();

void BM_Timestamp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(msl::LogWriter::Timestamp());
}
BENCHMARK(BM_Timestamp);

void BM_NewRequestId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(msl::NewRequestId());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewRequestId)->Threads(1)->Threads(16)->UseRealTime();

void BM_ConnectionInfoText(benchmark::State& state) {
  const ModuleConnectionInfo info = BenchRecord(42);
  for (auto _ : state) {
    std::ostringstream out;
    out << info;
    benchmark::DoNotOptimize(out.str());
  }
}
BENCHMARK(BM_ConnectionInfoText);

void BM_ModuleConnectionText(benchmark::State& state) {
  msl::ModuleConnection connection(BenchRecord(42));
  connection.interfaceName = "ProgressInterface";
  for (auto _ : state) benchmark::DoNotOptimize(msl::ToString(connection));
}
BENCHMARK(BM_ModuleConnectionText);

void BM_ErrorDefinitionText(benchmark::State& state) {
  ErrorDefinition error;
  error.level = Severity::ERROR_;
  error.error_message = ServerErrorCodes::COMMUNICATION_ERROR;
  ErrorValue value;
  value.name = "ErrorMessage";
  value.value = "Progress BrokerModuleInterface 10.0.0.7 9100: Connection refused";
  error.values.push_back(value);
  for (auto _ : state) {
    std::ostringstream out;
    out << error;
    benchmark::DoNotOptimize(out.str());
  }
}
BENCHMARK(BM_ErrorDefinitionText);

void BM_SeverityText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(msl::SeverityText(Severity::WARNING_));
}
BENCHMARK(BM_SeverityText);

}  // namespace

BENCHMARK_MAIN();
