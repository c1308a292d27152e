/*
 * Reduces the phase and the registry hook's answer to one line of text.
 */
#include "host/ops/healthstate.h"

namespace ovra::host {

std::string HealthState::Problem() const {
  switch (phase.load(std::memory_order_acquire)) {
    case Phase::kStarting:
      return "starting";
    case Phase::kStopping:
      return "stopping";
    case Phase::kServing:
      break;
  }
  // Reached only while serving; a host without a hook is then healthy.
  if (!registryHook) return {};
  const std::string problem = registryHook();
  return problem.empty() ? problem : "registry out of sync: " + problem;
}

}  // namespace ovra::host
