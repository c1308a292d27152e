#include "host/ops/processmetrics.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ovra::host {

namespace {

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  if (!(statm >> size >> resident)) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

int64_t OpenDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) return -1;
  int64_t count = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count - 1;  // the descriptor of the listing itself
}

// Boot time (btime of /proc/stat) plus the start time in clock ticks since
// boot (field 22 of /proc/self/stat, after the parenthesised command name).
double StartTimeSeconds() {
  std::ifstream stat("/proc/stat");
  std::string key;
  long long bootTime = -1;
  for (std::string line; std::getline(stat, line);) {
    std::istringstream words(line);
    if (words >> key && key == "btime") words >> bootTime;
  }
  std::ifstream self("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (bootTime < 0 || close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int number = 3; number < 22; ++number) fields >> field;
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return -1;
  return static_cast<double>(bootTime) +
         static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

ProcessReading ReadProcess() {
  return {ResidentBytes(), OpenDescriptors(), StartTimeSeconds()};
}

}  // namespace ovra::host
