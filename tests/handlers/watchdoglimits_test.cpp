// The watchdog's guards against floods, each on its own with a clock the
// test moves: the address that per-address limits key by, the throttled
// refusal lines, the answer rate limits per address and in total with their
// bounded table, and the per-address summary of failed answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "moduleserverlib/handlers/watchdogaddress.h"
#include "moduleserverlib/handlers/watchdogfailuresummary.h"
#include "moduleserverlib/handlers/watchdogratelimit.h"
#include "moduleserverlib/handlers/watchdogrefusallog.h"
#include "moduleserver/wire/records.h"
#include "support/logcapture.h"
#include "support/manualclock.h"

namespace {

using namespace std::chrono_literals;
using ovra::moduleserverlib::AnswerAddress;
using ovra::moduleserverlib::MakeCaller;
using ovra::testing::ManualClock;
using ovra::moduleserverlib::WatchdogFailureSummary;
using ovra::moduleserverlib::WatchdogRateLimit;
using ovra::moduleserverlib::WatchdogRates;
using ovra::moduleserverlib::WatchdogRefusalLog;

// Keeps the records that hold the text anywhere in them, in their order, so a test can count its
// own lines although other lines may be captured beside them.
std::vector<std::string> Containing(const std::vector<std::string>& records,
                                    const std::string& text) {
  std::vector<std::string> found;
  std::copy_if(records.begin(), records.end(), std::back_inserter(found),
               [&](const std::string& record) { return record.find(text) != std::string::npos; });
  return found;
}

// An IPv4 part may be decimal, octal or hex, and the last part fills the bytes left over: 1794 is
// 7 * 256 + 2, so 127.0.1794 ends in 7.2, and 2130708226 is 127 * 2^24 + 1794. An IPv6 address
// that maps an IPv4 one gives the IPv4 text, so both spellings share one key.
TEST(AnswerAddress, GivesOneTextPerAddressWhateverItsSpelling) {
  const struct {
    const char* host;
    const char* address;
  } cases[] = {
      {"127.0.7.2", "127.0.7.2"},
      {"127.0.7.02", "127.0.7.2"},  // octal, as the connect reads it
      {"127.0.7.010", "127.0.7.8"},
      {"0x7f.0.7.2", "127.0.7.2"},
      {"127.0.1794", "127.0.7.2"},
      {"2130708226", "127.0.7.2"},
      {"::ffff:127.0.7.2", "127.0.7.2"},
      {"0:0:0:0:0:FFFF:7F00:0702", "127.0.7.2"},
      {"0:0::1", "::1"},
      {"FE80:0:0::1", "fe80::1"},
      {"LocalHost.", "localhost"},
      {"Module.Example", "module.example"},
      {"127.0.7.2 ", "127.0.7.2 "},  // not a number: a name, kept as given
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerAddress(c.host), c.address) << c.host;
  using namespace std::string_literals;
  // The s suffix keeps the bytes behind the zero in the string; a plain literal would end there
  // and test nothing new. The key is made from the text before the zero and still normalized: 02
  // becomes 2, Module becomes module.
  EXPECT_EQ(AnswerAddress("127.0.7.02\0abc"s), "127.0.7.2");
  EXPECT_EQ(AnswerAddress("Module\0abc"s), "module");
}

TEST(WatchdogRefusalLog, LogsTheFirstThenOneLinePerIntervalTellingTheRefusalsSinceTheLast) {
  auto& log = ovra::testing::CaptureModuleLog();
  ManualClock clock;
  WatchdogRefusalLog refusals("Watchdog answer dropped (queue full)", clock);
  // Empties the capture, so that the size checks below count this test's lines alone.
  log.Take();

  refusals.Refuse();
  for (int n = 0; n < 4999; ++n) refusals.Refuse();
  clock.Advance(999ms);
  refusals.Refuse();  // still within the interval of the first line
  auto records = log.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("] Watchdog answer dropped (queue full); 1 refused since the "
                            "previous line"),
            std::string::npos)
      << records[0];

  // Now a full second after the first line. The count includes the refusal that triggers the line:
  // 4999 + 1 at 999 ms + this one = 5001.
  clock.Advance(1ms);
  refusals.Refuse("detail");
  records = log.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("; 5001 refused since the previous line: detail"), std::string::npos)
      << records[0];
  // The total runs on across lines: 1 told by the first line and 5001 by the second.
  EXPECT_EQ(refusals.GetRefused(), 5002u);
}

TEST(WatchdogRateLimit, EachAddressGetsItsBurstThenItsRateAndOthersAreNotHeldBack) {
  ManualClock clock;
  WatchdogRates rates;
  rates.perAddressPerSecond = 10;
  rates.perAddressBurst = 20;
  WatchdogRateLimit limit(rates, clock);
  const std::string flooder = "127.0.0.1";
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(limit.Admit(flooder)) << n;
  EXPECT_FALSE(limit.Admit(flooder));
  EXPECT_TRUE(limit.Admit("127.0.0.2"));

  // 10 tokens a second for 0.1 s give exactly one, so the second call below is refused again.
  clock.Advance(100ms);  // one token back
  EXPECT_TRUE(limit.Admit(flooder));
  EXPECT_FALSE(limit.Admit(flooder));
  clock.Advance(1h);  // refilled to the burst, not beyond
  // The clock stands still during the loop, so no token comes back and it ends once the burst is
  // spent. Uncapped, the hour would have brought 36000 tokens.
  int admitted = 0;
  while (limit.Admit(flooder)) ++admitted;
  EXPECT_EQ(admitted, 20);
}

TEST(WatchdogRateLimit, TheTotalBoundsAllAddressesTogether) {
  ManualClock clock;
  WatchdogRates rates;
  rates.totalPerSecond = 100;
  rates.totalBurst = 50;
  WatchdogRateLimit limit(rates, clock);
  // Each address asks once, so it is the total that runs out here and not an address's own burst.
  for (int n = 0; n < 50; ++n) ASSERT_TRUE(limit.Admit("10.0.0." + std::to_string(n))) << n;
  EXPECT_FALSE(limit.Admit("10.1.0.1"));
  // A refusal by the total takes no token from the address.
  clock.Advance(10ms);
  // 10 ms at 100 a second bring one token to the total; this call spends it, and the next finds
  // none.
  EXPECT_TRUE(limit.Admit("10.1.0.1"));
  EXPECT_FALSE(limit.Admit("10.1.0.1"));
}

TEST(WatchdogRateLimit, TheAddressTableIsBoundedAndRefilledEntriesMakeRoom) {
  ManualClock clock;
  WatchdogRates rates;
  rates.perAddressPerSecond = 1;
  rates.perAddressBurst = 2;
  rates.maxAddresses = 3;
  WatchdogRateLimit limit(rates, clock);
  // Each address keeps one of its two tokens. An entry that is not full must stay, since dropping
  // it would hand its address a fresh burst.
  for (const char* address : {"h1", "h2", "h3"}) ASSERT_TRUE(limit.Admit(address));
  EXPECT_FALSE(limit.Admit("h4")) << "a fourth address while three are in use";
  EXPECT_TRUE(limit.Admit("h1")) << "a known address still has its tokens";
  EXPECT_EQ(limit.GetTrackedAddresses(), 3u);

  // At one token a second, h1 with none left needs 2 s and the others 1 s, so 3 s fill all three.
  clock.Advance(3s);  // every bucket full again: the same as new ones
  EXPECT_TRUE(limit.Admit("h4"));
  EXPECT_LE(limit.GetTrackedAddresses(), 3u);
}

TEST(WatchdogFailureSummary, LogsTheFirstFailurePerAddressAndWindowAndSummarizesTheRest) {
  auto& log = ovra::testing::CaptureModuleLog();
  ManualClock clock;
  log.Take();
  {
    WatchdogFailureSummary failures(WatchdogFailureSummary::kMaxAddresses, clock);
    // The line break must show up in the log as a backslash and an n, or the address could begin a
    // log line of its own.
    const std::string closed = "127.0.0.1\nforged";
    EXPECT_TRUE(failures.Fail(closed));
    for (int n = 0; n < 500; ++n) EXPECT_FALSE(failures.Fail(closed));
    EXPECT_TRUE(failures.Fail("127.0.0.2")) << "another address is logged";
    EXPECT_TRUE(Containing(log.Take(), "Watchdog answers to").empty());

    clock.Advance(WatchdogFailureSummary::kWindow);
    // This call closes the old window, whose summary counts the logged failure too: 1 + 500 = 501.
    EXPECT_TRUE(failures.Fail(closed)) << "a new window logs its first failure again";
    const auto lines = Containing(log.Take(), "Watchdog answers to");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Watchdog answers to 127.0.0.1\\nforged failed 501 times within "
                            "10 s; all were reported, report failures logged for the first only"),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(failures.Fail(closed));
    // Counts the failures for which Fail returned false: 500 in the first window and one in the
    // second.
    EXPECT_EQ(failures.GetUnlogged(), 501u);
  }
  // The window still open when the summary goes is told then.
  const auto last = Containing(log.Take(), "Watchdog answers to");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("forged failed 2 times"), std::string::npos) << last[0];
}

TEST(WatchdogFailureSummary, TheAddressTableIsBoundedAndEndedWindowsMakeRoom) {
  ManualClock clock;
  WatchdogFailureSummary failures(2, clock);
  EXPECT_TRUE(failures.Fail("h1"));
  EXPECT_TRUE(failures.Fail("h2"));
  EXPECT_FALSE(failures.Fail("h3")) << "beyond the bound nothing is logged";
  // A failure turned away for lack of room is still counted as unlogged.
  EXPECT_EQ(failures.GetUnlogged(), 1u);
  clock.Advance(WatchdogFailureSummary::kWindow);
  EXPECT_TRUE(failures.Fail("h3"));
}

}  // namespace
