// Resident memory of the broker's registry per record: fills a ModuleRegister
// with N records (default 1,000,000) and reports the growth of VmRSS, per
// record, and per record less the bytes of the records' own name and host
// texts. Prints one line of key=value figures.
//
//   bench_memory [N] [NAME_PREFIX]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <malloc.h>

#include "broker/memory/moduleregister.h"

namespace {

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      int64_t kilobytes = 0;
      status >> kilobytes;
      return kilobytes * 1024;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  const std::string prefix = argc > 2 ? argv[2] : "module-";
  malloc_trim(0);
  const int64_t before = ResidentBytes();
  int64_t textBytes = 0;
  {
    ovra::brokermodule::ModuleRegister records;
    ModuleConnectionInfo info;
    char text[64];
    for (int i = 0; i < count; ++i) {
      std::snprintf(text, sizeof text, "%s%07d", prefix.c_str(), i);
      info.__set_name(text);
      std::snprintf(text, sizeof text, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
      info.__set_host(text);
      info.__set_port(1024 + i % 60000);
      records.Store(info);
      textBytes += static_cast<int64_t>(info.name.size() + info.host.size());
    }
    const int64_t after = ResidentBytes();
    const double perRecord = static_cast<double>(after - before) / count;
    const double beyondTexts = static_cast<double>(after - before - textBytes) / count;
    std::printf("records=%d name_bytes=%zu rss_before=%lld rss_after=%lld per_record=%.1f "
                "beyond_texts=%.1f size=%zu\n",
                count, info.name.size(), static_cast<long long>(before),
                static_cast<long long>(after), perRecord, beyondTexts, records.Size());
  }
  return 0;
}
