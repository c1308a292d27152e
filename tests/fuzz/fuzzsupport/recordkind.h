// The record types of the records fuzz target, in the order of its first input
// byte. Shared with fuzzcorpus, which writes one seed per kind.
#pragma once

#include <cstdint>

namespace ovra::fuzzing {

enum class RecordKind : uint8_t {
  kModuleConnectionInfo,
  kServerId,
  kCaller,
  kChainId,
  kRequestId,
  kProjectId,
  kErrorValue,
  kErrorDefinition,
  kProgressData,
  kMemoryInfo,
  kModuleStatistics,
  kModuleCallerStatistics,
  kErrorArgs,        // ErrorInterface.Error arguments: a list of ErrorDefinition
  kDeviceErrorArgs,  // RuntimeErrorInterface.SetDeviceError arguments
  kCount
};

}  // namespace ovra::fuzzing
