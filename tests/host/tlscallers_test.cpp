// The served caller's identity as the broker sees it under mutual TLS:
// none outside a served call, and one that names nothing for a served call
// whose socket is not known, so that such a call can change no record.
#include <gtest/gtest.h>

#include "host/tlscallers.h"

namespace ovra::host {
namespace {

TEST(TlsCallers, OutsideAServedCallThereIsNoIdentity) {
  const TlsCallers callers({"admin"});
  EXPECT_FALSE(callers.Current().has_value());
}

TEST(TlsCallers, AServedCallOfUnknownSocketNamesNothingAndEndsWithItsScope) {
  const TlsCallers callers({""});
  {
    TlsCallers::Scope call(nullptr);
    const std::optional<moduleserverlib::PeerIdentity> identity = callers.Current();
    ASSERT_TRUE(identity.has_value());
    EXPECT_FALSE(identity->admin);
    EXPECT_FALSE(identity->Names(""));
    EXPECT_FALSE(identity->Names("BrokerModule"));
  }
  EXPECT_FALSE(callers.Current().has_value());
}

}  // namespace
}  // namespace ovra::host
