// The served caller's identity as the broker sees it under mutual TLS: a
// call on a thread that serves no TLS connection names nothing and is no
// administrator's, so that it can change no record.
#include <gtest/gtest.h>

#include "host/server/tlscallers.h"

namespace ovra::host {
namespace {

TEST(TlsCallers, ACallWithoutATlsConnectionNamesNothing) {
  const TlsCallers callers({"", "admin"});
  const std::optional<moduleserverlib::PeerIdentity> identity = callers.Current();
  ASSERT_TRUE(identity.has_value());
  EXPECT_FALSE(identity->admin);
  EXPECT_FALSE(identity->Names(""));
  EXPECT_FALSE(identity->Names("BrokerModule"));
}

}  // namespace
}  // namespace ovra::host
