// HealthState: what /healthz answers: the host's phase (starting, serving,
// stopping) and, while serving, a problem of the registry backend reported by
// a hook. Thread safe: the phase is atomic; the hook is set once before
// serving.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace ovra::host {

class HealthState {
 public:
  enum class Phase { kStarting, kServing, kStopping };

  void SetPhase(Phase value) { phase.store(value, std::memory_order_release); }

  // A non-empty answer of `hook` makes a serving host unhealthy with it.
  void SetRegistryHook(std::function<std::string()> hook) { registryHook = std::move(hook); }

  // Empty when healthy; else one line saying why not.
  std::string Problem() const;

 private:
  std::atomic<Phase> phase{Phase::kStarting};
  std::function<std::string()> registryHook;
};

}  // namespace ovra::host
