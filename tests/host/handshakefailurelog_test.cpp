// Failed TLS handshakes in the host's log: one escaped line per peer address
// per window, saying how many went unlogged since the previous one; every
// failure counted by its kind; a bounded memory of addresses that forgets
// those whose window has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/server/handshakefailurelog.h"
#include "support/logcapture.h"
#include "support/manualclock.h"

namespace ovra::host {
namespace {

using Kind = HandshakeFailureLog::Kind;
using Records = std::vector<std::string>;

struct ClockedLog {
  testing::CapturedLog log;
  ovra::testing::ManualClock clock;
  HandshakeFailureLog failures{log.GetLogger(), clock};
};

TEST(HandshakeFailureLog, LogsEachAddressOncePerWindowWithWhatWentUnlogged) {
  ClockedLog clocked;
  HandshakeFailureLog& failures = clocked.failures;
  failures.Failed("10.0.0.1", Kind::kProtocol, "SSL_accept: wrong version number");
  failures.Failed("10.0.0.1", Kind::kCertificate, "another reason");
  failures.Failed("10.0.0.2\n[forged]", Kind::kCertificate, "bad\ncertificate");
  clocked.clock.Advance(HandshakeFailureLog::kWindow - std::chrono::seconds(1));
  failures.Failed("10.0.0.1", Kind::kTimedOut, "still within the window");
  EXPECT_EQ(clocked.log.Take(),
            (Records{"TLS handshake with 10.0.0.1 failed: SSL_accept: wrong version number",
                     "TLS handshake with 10.0.0.2\\n[forged] failed: bad\\ncertificate"}));

  // A window after its line, a failure of another kind is logged too.
  clocked.clock.Advance(std::chrono::seconds(1));
  failures.Failed("10.0.0.1", Kind::kClosed, "the peer closed the connection");
  failures.Failed("10.0.0.2\n[forged]", Kind::kCertificate, "bad\ncertificate");
  EXPECT_EQ(clocked.log.Take(),
            (Records{"TLS handshake with 10.0.0.1 failed: the peer closed the connection; "
                     "2 more failed since the previous line",
                     "TLS handshake with 10.0.0.2\\n[forged] failed: bad\\ncertificate"}));

  EXPECT_EQ(failures.Failures(), 6u);
  EXPECT_EQ(failures.Failures(Kind::kCertificate), 3u);
  EXPECT_EQ(failures.Failures(Kind::kProtocol), 1u);
  EXPECT_EQ(failures.Failures(Kind::kTimedOut), 1u);
  EXPECT_EQ(failures.Failures(Kind::kClosed), 1u);
  EXPECT_STREQ(HandshakeFailureName(Kind::kTimedOut), "timeout");
  EXPECT_STREQ(HandshakeFailureName(Kind::kCertificate), "certificate");
}

TEST(HandshakeFailureLog, PastItsMemoryItSaysSoOncePerWindowAndForgetsOldAddresses) {
  ClockedLog clocked;
  HandshakeFailureLog& failures = clocked.failures;
  const size_t remembered = HandshakeFailureLog::kMaxRemembered;
  for (size_t i = 0; i < remembered; ++i) failures.Failed("a" + std::to_string(i), Kind::kProtocol, "r");
  EXPECT_EQ(clocked.log.Take().size(), remembered);

  const std::string full = "TLS handshakes failed from " + std::to_string(remembered) +
                           " addresses; failures from further addresses are not logged";
  failures.Failed("late-1", Kind::kProtocol, "r");
  failures.Failed("late-2", Kind::kProtocol, "r");
  failures.Failed("a0", Kind::kProtocol, "r");
  EXPECT_EQ(clocked.log.Take(), (Records{full}));

  // A window later every remembered address's window has passed: their places are free.
  clocked.clock.Advance(HandshakeFailureLog::kWindow);
  failures.Failed("late-1", Kind::kProtocol, "r");
  EXPECT_EQ(clocked.log.Take(), (Records{"TLS handshake with late-1 failed: r"}));
  EXPECT_EQ(failures.Failures(), remembered + 4);
}

}  // namespace
}  // namespace ovra::host
