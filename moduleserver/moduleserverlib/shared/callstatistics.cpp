/*
 * Keeps running totals of calls in and out, with breakdowns by name, by service and name, and by
 * caller. Each counting entry point makes its whole update under one hold of the lock, so no
 * reading falls between a total and its breakdown. The breakdown by caller is bounded: a call it
 * cannot attribute still raises the totals and goes to a separate unkept count. Readers get copies
 * made under the same lock.
 */
#include "moduleserver/shared/callstatistics.h"

#include <limits>

#include "moduleserver/diagnostics/modulelog.h"
#include "moduleserver/wire/records.h"

namespace ovra::moduleserverlib {

namespace {

// The end hint makes each insert constant time as long as the source order agrees with the default
// order of the result; otherwise it merely costs a search.
template <typename Key, typename Order>
std::map<Key, int32_t> Clamped(const std::map<Key, int64_t, Order>& counts) {
  std::map<Key, int32_t> result;
  for (const auto& [key, count] : counts) result.emplace_hint(result.end(), key, ClampToWire(count));
  return result;
}

}  // namespace

// The upper end alone is checked, which is enough for counts that start at zero and only grow:
// 3000000000 becomes 2147483647.
int32_t ClampToWire(int64_t count) {
  return count > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                      : static_cast<int32_t>(count);
}

CallStatistics::CallStatistics(size_t maxCallers) : maxCallers(maxCallers) {}

void CallStatistics::CountReceived(const std::string& name, const Caller& caller) {
  Lock<Mutex> guard(lock);
  ++receivedCalls;
  ++receivedByName[name];
  CountCaller(caller);
}

// Runs under the lock its caller holds. `warned` belongs to one reason, so each reason is logged
// once per object while the count goes on rising.
void CallStatistics::CountUnkept(bool& warned, const std::string& why) {
  ++unkeptCallerCalls;
  if (warned) return;
  warned = true;
  ModuleLog::Instance().Log(Severity::WARNING_,
                            "Call statistics: " + why + "; such calls count in the totals only");
}

// Needs the lock held. The host length is checked first, so an oversized host never becomes a key.
// At the bound, known callers are still counted: with room for two and A and B kept, a call from A
// raises its count and one from C is unkept.
void CallStatistics::CountCaller(const Caller& caller) {
  if (caller.host.size() > kMaxHostBytes) {
    return CountUnkept(warnedLongHost, "a caller host longer than " + std::to_string(kMaxHostBytes) +
                                      " bytes is not kept");
  }
  if (auto it = receivedByCaller.find(caller); it != receivedByCaller.end()) {
    ++it->second;
  } else if (receivedByCaller.size() < maxCallers) {
    receivedByCaller.emplace(caller, 1);
  } else {
    CountUnkept(warnedBound, "the bound of " + std::to_string(maxCallers) +
                            " callers is reached, further callers are not kept");
  }
}

void CallStatistics::CountSent(std::string_view service, std::string_view name) {
  // Built before the lock is taken, so copying the strings does not lengthen the time others wait.
  std::pair<std::string, std::string> call{service, name};
  Lock<Mutex> guard(lock);
  ++sentCalls;
  // Searched by view first; a string key is built just for a name not seen before.
  auto counted = sentByName.find(name);
  if (counted == sentByName.end()) counted = sentByName.emplace(name, 0).first;
  ++counted->second;
  ++sentByCall[std::move(call)];
}

int32_t CallStatistics::GetReceivedCalls() const {
  Lock<Mutex> guard(lock);
  return ClampToWire(receivedCalls);
}

int32_t CallStatistics::GetSentCalls() const {
  Lock<Mutex> guard(lock);
  return ClampToWire(sentCalls);
}

std::map<std::string, int32_t> CallStatistics::GetReceivedByName() const {
  Lock<Mutex> guard(lock);
  return Clamped(receivedByName);
}

std::map<std::string, int32_t> CallStatistics::GetSentByName() const {
  Lock<Mutex> guard(lock);
  return Clamped(sentByName);
}

// Unlike the other breakdowns, this one keeps the full 64-bit counts.
std::map<std::pair<std::string, std::string>, int64_t> CallStatistics::GetSentByCall() const {
  Lock<Mutex> guard(lock);
  return sentByCall;
}

std::map<Caller, int32_t> CallStatistics::GetReceivedByCaller() const {
  Lock<Mutex> guard(lock);
  return Clamped(receivedByCaller);
}

int64_t CallStatistics::GetUnkeptCallerCalls() const {
  Lock<Mutex> guard(lock);
  return unkeptCallerCalls;
}

}  // namespace ovra::moduleserverlib
