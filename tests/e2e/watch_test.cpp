// Watches at a real broker host: a thousand watchers waiting at once each get
// a Register made meanwhile, and a host stopped while a watch waits answers
// it and stops without keeping its module for calls in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BrokerAdminInterface.h"
#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/hostprocess.h"
#include "support/process.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

using namespace std::chrono_literals;
using AdminClient = ServiceClient<BrokerAdminInterfaceClient>;

constexpr int kCallTimeoutMs = 70'000;  // above the longest wait a watch may ask for

// Asks for a page of one record because only the page's revision is used; the tests pass it to
// Watch as the point to watch from.
int64_t CurrentRevision(int port) {
  AdminClient admin(port, "BrokerAdminInterface");
  RegistrationPage page;
  admin->List(page, "", "", 1);
  return page.revision;
}

// Reads the broker's own count of waiting watches. Each call builds a new client, so polling it
// needs room for one more connection beside the watchers.
int64_t Watchers(int port) {
  AdminClient admin(port, "BrokerAdminInterface");
  RegistryCounters counters;
  admin->GetCounters(counters);
  return counters.watchers;
}

void Register(int port, const std::string& name, int modulePort) {
  ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface");
  ModuleConnectionInfo info;
  info.name = name;
  info.host = "127.0.0.1";
  info.port = modulePort;
  broker->Register(info);
}

TEST(WatchTest, AThousandWatchersWaitingAtOneBrokerEachGetARegister) {
  constexpr int kWatchers = 1000;
  RaiseDescriptorLimit();
  HostSettings settings;
  // Leaves room above the 1000 watchers for the extra connections that Watchers and Register open
  // while all of them are held.
  settings.arguments = {"--max-connections", "1100"};
  auto host = StartHost(settings);
  // Taken before any watcher starts, so the Register below is a change after this revision for all
  // of them.
  const int64_t from = CurrentRevision(host->Port());

  std::vector<std::unique_ptr<AdminClient>> clients;
  for (int i = 0; i < kWatchers; ++i) {
    // One client per thread, as a Thrift client must not be shared by calls running at once.
    clients.push_back(std::make_unique<AdminClient>(host->Port(), "BrokerAdminInterface",
                                                    kCallTimeoutMs));
  }
  // Sized before the threads start: thread i writes only slot i, so no lock is needed, and the
  // slots are read after the joins.
  std::vector<std::optional<WatchAnswer>> answers(kWatchers);
  std::atomic<int> failed{0};
  std::vector<std::thread> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    watchers.emplace_back([&, i] {
      try {
        WatchAnswer answer;
        (*clients[i])->Watch(answer, "Watched", from, 60'000);
        answers[i] = std::move(answer);
      } catch (const std::exception&) {
        failed.fetch_add(1);
      }
    });
  }
  // Kept in a variable and asserted only after the joins: an ASSERT returning here would destroy
  // joinable threads and terminate the program. Register runs even when this is false, to give the
  // watches something to return.
  const bool allWaiting = Eventually([&] { return Watchers(host->Port()) == kWatchers; }, 60s);
  Register(host->Port(), "WatchedModule", 4321);
  for (std::thread& watcher : watchers) watcher.join();
  ASSERT_TRUE(allWaiting);
  EXPECT_EQ(failed.load(), 0);
  for (const std::optional<WatchAnswer>& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->changes.size(), 1u);
    EXPECT_EQ(answer->changes[0].name, "WatchedModule");
    EXPECT_EQ(answer->changes[0].record.port, 4321);
    // With a single change in the answer, both revisions must agree.
    EXPECT_EQ(answer->revision, answer->changes[0].revision);
  }
}

TEST(WatchTest, AHostStoppedWhileAWatchWaitsAnswersItAndKeepsNoCallInProgress) {
  auto host = StartHost();
  AdminClient admin(host->Port(), "BrokerAdminInterface", kCallTimeoutMs);
  const int64_t from = CurrentRevision(host->Port());
  std::optional<WatchAnswer> answer;
  std::thread watcher([&] {
    try {
      WatchAnswer got;
      admin->Watch(got, "Unregistered", from, 60'000);
      answer = std::move(got);
    } catch (const std::exception&) {
      // Cut off instead of answered: `answer` stays empty.
    }
  });
  const bool waiting = Eventually([&] { return Watchers(host->Port()) == 1; });
  // Stop comes before the join, since the watch could otherwise wait its full 60 s. Its status is
  // checked only once the thread is joined.
  const std::optional<ExitStatus> status = host->Stop();
  watcher.join();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  ASSERT_TRUE(answer.has_value()) << "the waiting watch was cut off, not answered";
  // No module of the watched name was registered, so the answer that ends the wait carries no
  // change.
  EXPECT_TRUE(answer->changes.empty());
  EXPECT_EQ(host->Log().find("kept for calls still in progress"), std::string::npos) << host->Log();
}

}  // namespace
}  // namespace ovra::testing
