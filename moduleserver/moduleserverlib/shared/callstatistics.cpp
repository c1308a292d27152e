#include "moduleserverlib/shared/callstatistics.h"

#include <limits>

namespace ovra::moduleserverlib {

namespace {

template <typename Key>
std::map<Key, int32_t> Clamped(const std::map<Key, int64_t>& counts) {
  std::map<Key, int32_t> result;
  for (const auto& [key, count] : counts) result.emplace_hint(result.end(), key, ClampToWire(count));
  return result;
}

}  // namespace

int32_t ClampToWire(int64_t count) {
  return count > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                      : static_cast<int32_t>(count);
}

void CallStatistics::CountReceived(const std::string& name, const Caller& caller) {
  std::lock_guard<std::mutex> guard(lock);
  ++receivedCalls;
  ++receivedByName[name];
  ++receivedByCaller[caller];
}

void CallStatistics::CountSent(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock);
  ++sentCalls;
  ++sentByName[name];
}

int32_t CallStatistics::GetReceivedCalls() const {
  std::lock_guard<std::mutex> guard(lock);
  return ClampToWire(receivedCalls);
}

int32_t CallStatistics::GetSentCalls() const {
  std::lock_guard<std::mutex> guard(lock);
  return ClampToWire(sentCalls);
}

std::map<std::string, int32_t> CallStatistics::GetReceivedByName() const {
  std::lock_guard<std::mutex> guard(lock);
  return Clamped(receivedByName);
}

std::map<std::string, int32_t> CallStatistics::GetSentByName() const {
  std::lock_guard<std::mutex> guard(lock);
  return Clamped(sentByName);
}

std::map<Caller, int32_t> CallStatistics::GetReceivedByCaller() const {
  std::lock_guard<std::mutex> guard(lock);
  return Clamped(receivedByCaller);
}

}  // namespace ovra::moduleserverlib
