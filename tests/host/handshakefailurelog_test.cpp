// Failed TLS handshakes in the host's log: one escaped line per peer
// address, every failure counted, and a bounded memory of addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/handshakefailurelog.h"
#include "support/logcapture.h"

namespace ovra::host {
namespace {

using Records = std::vector<std::string>;

TEST(HandshakeFailureLog, LogsEachAddressOnceWithItsFirstReasonEscaped) {
  testing::CapturedLog log;
  HandshakeFailureLog failures(log.GetLogger());
  failures.Failed("10.0.0.1", "SSL_accept: wrong version number");
  failures.Failed("10.0.0.1", "another reason");
  failures.Failed("10.0.0.2\n[forged]", "bad\ncertificate");
  EXPECT_EQ(log.Take(),
            (Records{"TLS handshake with 10.0.0.1 failed: SSL_accept: wrong version number",
                     "TLS handshake with 10.0.0.2\\n[forged] failed: bad\\ncertificate"}));
  EXPECT_EQ(failures.Failures(), 3u);
}

TEST(HandshakeFailureLog, PastItsMemoryItSaysSoOnceAndStillCounts) {
  testing::CapturedLog log;
  HandshakeFailureLog failures(log.GetLogger());
  const size_t remembered = HandshakeFailureLog::kMaxRemembered;
  for (size_t i = 0; i < remembered; ++i) failures.Failed("a" + std::to_string(i), "r");
  // Take also empties the capture, so the check further down sees only what the later failures
  // add.
  EXPECT_EQ(log.Take().size(), remembered);

  failures.Failed("late-1", "r");
  failures.Failed("late-2", "r");
  // a0 is already remembered and stays silent in any case; late-1 brings the one notice and late-2
  // nothing. All three still count, hence remembered + 3.
  failures.Failed("a0", "r");
  EXPECT_EQ(log.Take(), (Records{"TLS handshakes failed from " + std::to_string(remembered) +
                                 " addresses; failures from further addresses are not logged"}));
  EXPECT_EQ(failures.Failures(), remembered + 3);
}

}  // namespace
}  // namespace ovra::host
