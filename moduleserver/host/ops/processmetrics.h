// The standard process readings of the metrics page, read from /proc/self:
// resident memory, open descriptors and the start time. Pure reads; any
// thread. A reading that cannot be taken is -1.
#pragma once

#include <cstdint>

namespace ovra::host {

struct ProcessReading {
  int64_t residentBytes = -1;
  int64_t openDescriptors = -1;
  double startTimeSeconds = -1;  // since the Unix epoch
};

ProcessReading ReadProcess();

}  // namespace ovra::host
