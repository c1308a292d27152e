// CallStatistics: the module's counts of received and sent calls, per method
// name and per calling module. Made by the host and shared through the
// communicator. Thread safe: one mutex guards every counter. Counts are kept
// in 64 bits and clamped to the 32-bit wire range when read.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "moduleserver_types.h"

namespace ovra::moduleserverlib {

// A count as the 32-bit wire fields carry it: INT32_MAX for anything larger.
int32_t ClampToWire(int64_t count);

class CallStatistics {
 public:
  CallStatistics() = default;
  virtual ~CallStatistics() = default;
  CallStatistics(const CallStatistics&) = delete;
  CallStatistics& operator=(const CallStatistics&) = delete;

  void CountReceived(const std::string& name, const Caller& caller);
  void CountSent(const std::string& name);

  // Each reading is one locked step of its own.
  int32_t GetReceivedCalls() const;
  int32_t GetSentCalls() const;
  std::map<std::string, int32_t> GetReceivedByName() const;
  std::map<std::string, int32_t> GetSentByName() const;
  // Ordered by the Caller ordering (hosts descending, then ports ascending).
  std::map<Caller, int32_t> GetReceivedByCaller() const;

 private:
  mutable std::mutex lock;  // guards every member below
  int64_t receivedCalls = 0;
  int64_t sentCalls = 0;
  std::map<std::string, int64_t> receivedByName;
  std::map<std::string, int64_t> sentByName;
  std::map<Caller, int64_t> receivedByCaller;
};

}  // namespace ovra::moduleserverlib
