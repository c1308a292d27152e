/*
 * Gathers the build facts once, on first use, and formats them for --version.
 */
#include "host/ops/buildinfo.h"

#include <openssl/opensslv.h>

// Defined by the programs (buildcommit.cpp); absent in tests.
extern "C" __attribute__((weak)) const char* BrokerCommitText();

namespace ovra::host {

const BuildInfo& GetBuildInfo() {
  // The weak BrokerCommitText has a null address when no program defines it, so it is tested
  // before the call.
  static const BuildInfo info{BROKER_VERSION, BrokerCommitText ? BrokerCommitText() : "unknown",
                              OPENSSL_VERSION_TEXT, true};
  return info;
}

std::string VersionText(const std::string& program) {
  const BuildInfo& info = GetBuildInfo();
  return program + " " + info.version + "\ncommit " + info.commit + "\nTLS: " + info.tls +
         "\netcd registry: " + (info.etcd ? "yes" : "no") + "\n";
}

}  // namespace ovra::host
