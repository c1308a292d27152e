// What a program was built from and with: the version, the commit and the
// optional parts (TLS, the etcd registry). Constant; any thread.
#pragma once

#include <string>

namespace ovra::host {

struct BuildInfo {
  std::string version;
  std::string commit;
  std::string tls;   // the TLS library the programs are built with
  bool etcd;         // the broker module can keep its registry in etcd
};

const BuildInfo& GetBuildInfo();

// What --version prints for `program`.
std::string VersionText(const std::string& program);

}  // namespace ovra::host
