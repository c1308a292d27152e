// CallStatistics: the module's counts of received and sent calls, per method
// name and per calling module. Made by the host and shared through the
// communicator. Thread safe: one mutex guards every counter. Counts are kept
// in 64 bits and clamped to the 32-bit wire range when read.
//
// Callers are peers' texts and never expire, so at most a bound of distinct
// callers is kept; a call of any further caller, or of one whose host is
// longer than kMaxHostBytes, counts in the totals and per name only (a
// WARNING_ says so once per reason) and in GetUnkeptCallerCalls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <string_view>

#include "moduleserver_types.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

// A count as the 32-bit wire fields carry it: INT32_MAX for anything larger.
int32_t ClampToWire(int64_t count);

class CallStatistics {
 public:
  // Far more modules than one system runs; 10,000 callers with hosts of
  // kMaxHostBytes take about 3 MB.
  static constexpr size_t kMaxCallers = 10000;

  explicit CallStatistics(size_t maxCallers = kMaxCallers);
  virtual ~CallStatistics() = default;
  CallStatistics(const CallStatistics&) = delete;
  CallStatistics& operator=(const CallStatistics&) = delete;

  void CountReceived(const std::string& name, const Caller& caller);
  // A call sent to method `name` of `service`.
  void CountSent(std::string_view service, std::string_view name);

  // Each reading is one locked step of its own.
  int32_t GetReceivedCalls() const;
  int32_t GetSentCalls() const;
  std::map<std::string, int32_t> GetReceivedByName() const;
  std::map<std::string, int32_t> GetSentByName() const;
  // Sent calls by (service, method): method names repeat across services.
  std::map<std::pair<std::string, std::string>, int64_t> GetSentByCall() const;
  // Ordered by the Caller ordering (hosts descending, then ports ascending).
  std::map<Caller, int32_t> GetReceivedByCaller() const;
  // Received calls whose caller was not kept (bound reached or host too long).
  int64_t GetUnkeptCallerCalls() const;

 private:
  // Counts the call under its caller, or says why not.
  void CountCaller(const Caller& caller) REQUIRES(lock);
  // Counts a call whose caller is not kept; warns once per reason.
  void CountUnkept(bool& warned, const std::string& why) REQUIRES(lock);

  const size_t maxCallers;

  mutable Mutex lock;
  int64_t receivedCalls GUARDED_BY(lock) = 0;
  int64_t sentCalls GUARDED_BY(lock) = 0;
  std::map<std::string, int64_t> receivedByName GUARDED_BY(lock);
  // Found by the name's view, without a copy of it per call.
  std::map<std::string, int64_t, std::less<>> sentByName GUARDED_BY(lock);
  std::map<std::pair<std::string, std::string>, int64_t> sentByCall GUARDED_BY(lock);
  std::map<Caller, int64_t> receivedByCaller GUARDED_BY(lock);
  int64_t unkeptCallerCalls GUARDED_BY(lock) = 0;
  bool warnedBound GUARDED_BY(lock) = false;
  bool warnedLongHost GUARDED_BY(lock) = false;
};

}  // namespace ovra::moduleserverlib
