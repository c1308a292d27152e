// The registry records the benchmarks use: record i has the name
// "module-" + i in seven digits, a host and a port derived from i.
#pragma once

#include <cstdio>
#include <string>

#include "moduleserver_types.h"

inline std::string BenchName(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "module-%07d", i);
  return text;
}

inline ModuleConnectionInfo BenchRecord(int i) {
  ModuleConnectionInfo info;
  char host[32];
  std::snprintf(host, sizeof host, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  info.__set_name(BenchName(i));
  info.__set_host(host);
  info.__set_port(1024 + i % 60000);
  info.__set_mode(NetworkMode::NORMAL_);
  return info;
}
