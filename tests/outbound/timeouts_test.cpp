// timeout.conf: how lines change the settings, and the once-only read of the
// file beside the running program (checked in copies of this program, each in
// its own directory, so no file is written beside the shared test programs).

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moduleserverlib/outbound/timeoutfile.h"
#include "moduleserverlib/outbound/timeouts.h"
#include "support/copiedrun.h"

namespace ovra::moduleserverlib {
namespace {

// The defaulted comparison covers all eight fields, so a line that also changes a setting it
// should not touch fails its case.
struct Settings {
  uint32_t small, medium, large, huge, deploy, connect, recv, send;
  bool operator==(const Settings&) const = default;
};

Settings Current() {
  // The values are matched by position, so their order must follow the fields of Settings; all are
  // uint32_t, and a swap would compile unnoticed.
  return {small.limit,  medium.limit,          large.limit,          huge.limit,
          deploy.limit, GetSocketConnectTimeout(), GetSocketRecvTimeout(), GetSocketSendTimeout()};
}

constexpr Settings kDefaults{5, 30, 120, 600, 3600, 2000, 2000, 2000};

// Restores the defaults around each case (after the once-only read, so that
// it cannot overwrite them later).
class TimeoutLineTest : public ::testing::Test {
 protected:
  // Restoring before each test removes what a timeout.conf beside this program may have set.
  // Restoring afterwards matters for TimeoutObjects, which runs in the same process and expects
  // the defaults.
  void SetUp() override { RestoreDefaults(); }
  void TearDown() override { RestoreDefaults(); }

  static void RestoreDefaults() {
    LoadTimeouts();
    for (const char* line : {"small=5", "medium=30", "large=120", "huge=600", "deploy=3600",
                             "socket_connect=2000", "socket_recv=2000", "socket_send=2000"}) {
      // The defaults are written through the parser under test, since the socket values are
      // reached here only through getters. The comparison at the end confirms that all eight took
      // effect.
      ASSERT_TRUE(ApplyTimeoutLine(line));
    }
    ASSERT_EQ(Current(), kDefaults);
  }
};

struct LineCase {
  const char* line;
  Settings expected;
};

// Builds an expectation that differs from the defaults in one field: With(&Settings::recv, 5000)
// has recv 5000 and keeps connect and send at 2000.
Settings With(uint32_t Settings::*field, uint32_t value) {
  Settings settings = kDefaults;
  settings.*field = value;
  return settings;
}

TEST_F(TimeoutLineTest, EachLineChangesExactlyWhatItShould) {
  // The cases fix these rules: the name may stand after the number, so "medium=7 small" sets small
  // and leaves medium; exactly one equals sign is allowed; digits count up to the first other
  // character, so "250ms" gives 250; names are case-sensitive; a refused line changes nothing.
  const std::vector<LineCase> cases = {
      {"socket_recv = 5000", With(&Settings::recv, 5000)},
      {" \t socket_connect=100 \t", With(&Settings::connect, 100)},
      {"#socket_connect=100", kDefaults},
      {" \t#socket_connect=100", kDefaults},
      {"medium=7 small", With(&Settings::small, 7)},
      {"=5 huge", With(&Settings::huge, 5)},
      {"socket_send=10=20", kDefaults},
      {"socket_send=", kDefaults},
      {"socket_send", kDefaults},
      {"socket_connect=abc", kDefaults},
      {"socket_connect=250ms", With(&Settings::connect, 250)},
      {"large=12 # twelve", With(&Settings::large, 12)},
      {"deploy=+42", With(&Settings::deploy, 42)},
      {"socket_recv=0", With(&Settings::recv, 0)},
      {"socket_recv=4294967295", With(&Settings::recv, 4294967295u)},
      // Beyond 32 bits is out of range, never cut (4294967296 would become 0: no time-out).
      {"socket_recv=4294967296", kDefaults},
      {"socket_recv=99999999999999999999999", kDefaults},
      // A minus sign wraps modulo 2^32 as the unsigned conversion does.
      {"huge=-1", With(&Settings::huge, 4294967295u)},
      {"socket_send=-4294967295", With(&Settings::send, 1)},
      {"socket_send=-4294967296", kDefaults},
      {"Small=3", kDefaults},
      {"", kDefaults},
      {"nothing=1", kDefaults},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(std::string("line: \"") + c.line + "\"");
    // Needed for each case, because the expectations are differences from the defaults and would
    // otherwise include the previous line's change.
    RestoreDefaults();
    const bool taken = ApplyTimeoutLine(c.line);
    // Whether a line should be taken is derived from whether it changes anything. This holds only
    // while no case sets a default value: "small=5" would be taken and yet expect false.
    EXPECT_EQ(taken, !(c.expected == kDefaults));
    EXPECT_EQ(Current(), c.expected);
  }
}

TEST_F(TimeoutLineTest, FileLinesApplyInOrderAndToleratesCarriageReturns) {
  // small is set to 1 and then 2, so the later line wins. The blank line and "bogus" are passed
  // over without stopping the rest, and the carriage return before a line end does not spoil the
  // number.
  std::istringstream file("# time-outs\nsmall=1\r\nsmall=2\n\nsocket_recv=700\r\nbogus\n");
  ApplyTimeoutLines(file);
  Settings expected = With(&Settings::small, 2);
  expected.recv = 700;
  EXPECT_EQ(Current(), expected);
}

TEST(TimeoutObjects, HoldTheirDefaultsAndSecondaryNumbers) {
  // Held as pointers, so that the global objects themselves are read and not copies.
  const std::vector<std::pair<const Timeout*, std::pair<uint32_t, uint32_t>>> objects = {
      {&small, {5, 10}},     {&medium, {30, 100}}, {&large, {120, 100}},
      {&huge, {600, 100}},   {&deploy, {3600, 100}}, {&zero, {0, 0}},
      {&zeroSecondary, {0, 100}},
  };
  for (const auto& [object, expected] : objects) {
    EXPECT_EQ(object->limit, expected.first);
    EXPECT_EQ(object->secondary, expected.second);
  }
}

// In copies of this program:

const bool registeredDefaults = testing::RegisterCopiedTest("NoFileKeepsDefaults", [] {
  // Runs only in the copied program, where no timeout.conf exists and the first read finds nothing
  // to apply.
  EXPECT_EQ(Current(), kDefaults);
});

// Many threads ask for their first time-out at once: every one sees the file's values.
const bool registeredConcurrent = testing::RegisterCopiedTest("FileBesideProgramReadOnce", [] {
  constexpr int kThreads = 16;
  // Holds every thread until all 16 have arrived, so that their first requests fall together and
  // compete for the single read of the file.
  std::latch start(kThreads);
  std::vector<Settings> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // The socket getters come first, so that the file has been read before the plain limit
      // fields are looked at. Each thread writes only its own element of a vector sized
      // beforehand, so no lock is needed.
      seen[i].recv = GetSocketRecvTimeout();
      seen[i].connect = GetSocketConnectTimeout();
      seen[i].send = GetSocketSendTimeout();
      seen[i].small = small.limit;
      seen[i].huge = huge.limit;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Compared field by field because the threads leave medium, large and deploy at zero.
  for (const Settings& s : seen) {
    EXPECT_EQ(s.connect, 1234u);
    EXPECT_EQ(s.recv, 4321u);
    // The file's "socket_send=10=20" has two equals signs and is refused, so the default stays.
    EXPECT_EQ(s.send, 2000u);
    EXPECT_EQ(s.small, 9u);
    // 4294967296 is one more than 32 bits can hold, so the line is dropped and huge keeps its
    // default.
    EXPECT_EQ(s.huge, 600u);
  }
});

TEST(TimeoutFile, AbsentFileLeavesDefaults) {
  // nullopt means that no timeout.conf is written beside the copy, which differs from an empty
  // file.
  EXPECT_TRUE(testing::RunCopied("NoFileKeepsDefaults", std::nullopt));
}

TEST(TimeoutFile, FileBesideTheProgramIsReadOnceForAllThreads) {
  // Mixes valid lines with a comment, leading and inner blanks, a doubled equals sign and an
  // oversized number, so the copy also shows that a refused line does not keep later ones from
  // applying.
  EXPECT_TRUE(testing::RunCopied("FileBesideProgramReadOnce",
                                 "# installation time-outs\n"
                                 "\tsocket_connect = 1234\n"
                                 "socket_recv=4321\n"
                                 "socket_send=10=20\n"
                                 "small=9\n"
                                 "huge=4294967296\n"));
}

}  // namespace
}  // namespace ovra::moduleserverlib
