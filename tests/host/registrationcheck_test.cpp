// The keeper's decision after it looked up its own name at the broker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/registrationcheck.h"

namespace ovra::host {
namespace {

ModuleConnectionInfo Record(const std::string& name, const std::string& host, int32_t port,
                            NetworkMode::type mode = NetworkMode::NORMAL_) {
  ModuleConnectionInfo info;
  info.name = name;
  info.host = host;
  info.port = port;
  info.mode = mode;
  return info;
}

TEST(RegistrationCheck, RegistersOnlyWhenTheRecordIsMissing) {
  const ModuleConnectionInfo own = Record("Twin", "10.0.0.1", 5000);
  struct Case {
    std::string what;
    ModuleConnectionInfo found;
    RegistrationStep step;
  };
  const std::vector<Case> cases = {
      {"the broker holds no record", ModuleConnectionInfo(), RegistrationStep::kRegister},
      {"our record", own, RegistrationStep::kKeep},
      {"another host", Record("Twin", "10.0.0.2", 5000), RegistrationStep::kLeave},
      {"another port", Record("Twin", "10.0.0.1", 5001), RegistrationStep::kLeave},
      {"another mode", Record("Twin", "10.0.0.1", 5000, NetworkMode::HOSTONLY_),
       RegistrationStep::kLeave},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecideRegistrationStep(c.found, own), c.step);
  }
}

TEST(RegistrationCheck, DescribesARecordWithItsTextsEscaped) {
  EXPECT_EQ(DescribeRecord(Record("Twin", "10.0.0.2", 5000)), "Twin at 10.0.0.2:5000");
  EXPECT_EQ(DescribeRecord(Record("T\nwin", "h\x01", 1)), "T\\nwin at h\\x01:1");
}

}  // namespace
}  // namespace ovra::host
