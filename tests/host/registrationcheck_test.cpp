// The keeper's decision after it looked up its own name at the broker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/app/registrationcheck.h"
#include "support/wirehelpers.h"

namespace ovra::host {
namespace {

using ovra::testing::MakeInfo;

// Decides the step for a record found at the broker against the keeper's own record, first with
// the default third argument and then with true for a keeper that renews. That flag changes the
// outcome for a record equal to ours, where kKeep becomes kRenew; an empty record gives kRegister
// and a differing one kLeave either way.
TEST(RegistrationCheck, RegistersOnlyWhenTheRecordIsMissing) {
  const ModuleConnectionInfo own = MakeInfo("Twin", "10.0.0.1", 5000);
  struct Case {
    std::string what;
    ModuleConnectionInfo found;
    RegistrationStep step;
    RegistrationStep renewing;  // the step of a keeper that renews
  };
  // Each kLeave row differs from own in a single field, so a comparison that skipped the host, the
  // port or the mode would fail in exactly that row.
  const std::vector<Case> cases = {
      {"the broker holds no record", ModuleConnectionInfo(), RegistrationStep::kRegister,
       RegistrationStep::kRegister},
      {"our record", own, RegistrationStep::kKeep, RegistrationStep::kRenew},
      {"another host", MakeInfo("Twin", "10.0.0.2", 5000), RegistrationStep::kLeave,
       RegistrationStep::kLeave},
      {"another port", MakeInfo("Twin", "10.0.0.1", 5001), RegistrationStep::kLeave,
       RegistrationStep::kLeave},
      {"another mode", MakeInfo("Twin", "10.0.0.1", 5000, NetworkMode::HOSTONLY_),
       RegistrationStep::kLeave, RegistrationStep::kLeave},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecideRegistrationStep(c.found, own), c.step);
    EXPECT_EQ(DecideRegistrationStep(c.found, own, true), c.renewing);
  }
}

TEST(RegistrationCheck, DescribesARecordWithItsTextsEscaped) {
  EXPECT_EQ(DescribeRecord(MakeInfo("Twin", "10.0.0.2", 5000)), "Twin at 10.0.0.2:5000");
  // The newline comes out as a backslash and an n, and byte 1 as \x01, so a hostile-looking name
  // cannot split the text into two lines.
  EXPECT_EQ(DescribeRecord(MakeInfo("T\nwin", "h\x01", 1)), "T\\nwin at h\\x01:1");
}

}  // namespace
}  // namespace ovra::host
