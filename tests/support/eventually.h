// Eventually: the one way tests wait for a condition. Polls `predicate`
// until it holds or `limit` has passed, so a test waits no longer than it
// must and fails (instead of hanging) when the condition never comes.
#pragma once

#include <chrono>
#include <thread>

namespace ovra::testing {

inline constexpr std::chrono::seconds kEventuallyLimit{20};

// True as soon as `predicate()` is; false when it still is not after `limit`.
template <class Predicate>
bool Eventually(Predicate&& predicate, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= end) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ovra::testing
