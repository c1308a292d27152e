// RuntimeHosts: a broker host and a host of the example RuntimeModule
// registered at it, both on 127.0.0.1 at free ports, for the end-to-end
// tests of failure reporting. Used by one thread.
#pragma once

#include <memory>
#include <stdexcept>

#include "support/hostprocess.h"

namespace ovra::testing {

#if defined(TEST_BINARY_DIR) && defined(RUNTIME_MODULE_PATH)
struct RuntimeHosts {
  RuntimeHosts() {
    broker = StartHost();
    HostSettings settings;
    settings.name = "RuntimeModule";
    settings.brokerPort = broker->Port();
    settings.arguments = {"--module", RUNTIME_MODULE_PATH};
    runtime = StartHost(settings);
    if (!runtime->WaitForLog("Registered ")) {
      throw std::runtime_error("RuntimeModule did not register: " + runtime->Log());
    }
  }

  std::unique_ptr<HostProcess> broker;
  std::unique_ptr<HostProcess> runtime;
};
#endif

}  // namespace ovra::testing
