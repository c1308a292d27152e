// Peers that misbehave while answering: one that accepts and never answers,
// one that answers half a reply and closes, one slower than the receive
// time-out and one slow but within it. Calls through the framework end with
// the framework's error forms within their time-outs and leave no descriptor or
// thread behind; a host whose watchdog answers go to such peers keeps
// answering, ends up with the descriptors and threads it had, and stops
// cleanly on SIGTERM while answers are still in progress.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "StatisticInterface.h"
#include "WatchdogInterface.h"
#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/outbound/brokercache.h"
#include "moduleserver/outbound/errorinterfaceclientbase.h"
#include "moduleserverlib/outbound/timeouts.h"
#include "reliability/misbehavingpeers.h"
#include "support/eventually.h"
#include "support/hostprocess.h"
#include "support/process.h"
#include "support/rawserver.h"
#include "support/serviceclient.h"

namespace ovra::reliability {
namespace {

using namespace std::chrono_literals;
using moduleserverlib::ErrorList;
using moduleserverlib::Exception;
using testing::Eventually;
using testing::ExitStatus;
using testing::OpenDescriptors;
using testing::RawServer;
using testing::ServiceClient;
using testing::ThreadIds;

enum class Ending { kSuccess, kTimeout, kCommunicationError };

const char* Name(Ending ending) {
  switch (ending) {
    case Ending::kSuccess: return "success";
    case Ending::kTimeout: return "TIMEOUT list";
    case Ending::kCommunicationError: return "COMMUNICATION_ERROR";
  }
  return "?";
}

struct PeerCase {
  const char* name;
  RawServer::Session session;
  Ending expected;
};

// The receive time-out is 2 s unless timeout.conf says otherwise.
std::vector<PeerCase> Peers() {
  const int receiveMs = static_cast<int>(moduleserverlib::GetSocketRecvTimeout());
  return {
      {"never answers", RawServer::Silent, Ending::kTimeout},
      {"answers half a reply and closes", HalfReply, Ending::kCommunicationError},
      {"slower than the receive time-out", SlowReply(receiveMs * 2), Ending::kTimeout},
      {"slow within the receive time-out", SlowReply(receiveMs / 8), Ending::kSuccess},
  };
}

// One ErrorInterface.Error call to the peer at `port` through the framework.
Ending CallThroughFramework(int port, const std::shared_ptr<moduleserverlib::BrokerCache>& cache) {
  ModuleConnectionInfo info;
  info.host = "127.0.0.1";
  info.port = port;
  moduleserverlib::ErrorInterfaceClientBase client(moduleserverlib::ModuleConnection(),
                                                   moduleserverlib::ModuleConnection(info),
                                                   nullptr, nullptr, cache);
  try {
    client.Error(RequestId(), ChainId(), {});
    return Ending::kSuccess;
  } catch (const ErrorList& errors) {
    EXPECT_EQ(errors.size(), 1u);
    return Ending::kTimeout;
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrors().at(0).error_message, ServerErrorCodes::COMMUNICATION_ERROR);
    return Ending::kCommunicationError;
  }
}

TEST(PeerFaults, FrameworkCallsEndWithTheirErrorAndLeaveNothingBehind) {
  moduleserverlib::LoadTimeouts();
  const auto peers = Peers();
  {  // A first server and call, so that what lives for the whole process (a
     // sanitizer's background thread, say) exists before the count.
    RawServer warmUp(SlowReply(0));
    CallThroughFramework(warmUp.Port(), nullptr);
  }
  // Threads are compared by id: one that ended can stay listed for a moment,
  // so the warm-up's may still be there now and are simply allowed.
  const std::set<pid_t> threadsBefore = ThreadIds(getpid());
  const int descriptorsBefore = OpenDescriptors(getpid());
  for (const PeerCase& peer : peers) {
    SCOPED_TRACE(peer.name);
    RawServer server(peer.session);
    auto cache = std::make_shared<moduleserverlib::BrokerCache>();
    for (int call = 0; call < 2; ++call) {
      const auto start = std::chrono::steady_clock::now();
      const Ending ending = CallThroughFramework(server.Port(), cache);
      EXPECT_EQ(Name(ending), std::string(Name(peer.expected)));
      // Two attempts, each bounded by the connect, send and receive time-outs:
      // far less than this unless a call hangs.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    }
  }
  // The servers and caches are gone, and with them every connection and
  // thread, once the ended threads have left the listing.
  const auto newThreads = [&] {
    std::set<pid_t> added;
    for (pid_t id : ThreadIds(getpid())) {
      if (!threadsBefore.count(id)) added.insert(id);
    }
    return added;
  };
  EXPECT_TRUE(Eventually([&] { return newThreads().empty(); }))
      << newThreads().size() << " threads left behind";
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(getpid()) == descriptorsBefore; }))
      << "from " << descriptorsBefore << " descriptors to " << OpenDescriptors(getpid());
}

// The host's watchdog answers every ping at the pinging party's address; the
// parties here are the misbehaving peers. The host answers all along, and once
// a peer is gone its threads and descriptors come back to what it had at the
// start, give or take its pooled idle connections: those to its broker (here
// itself: a descriptor at each end and a served thread each) and those to a
// caller that answered.
TEST(PeerFaults, HostAnsweringMisbehavingPeersKeepsItsResources) {
  constexpr int kPoolDescriptors = 2 * 5 + 5;
  constexpr int kPoolThreads = 5;
  constexpr int kPings = 20;
  testing::HostSettings settings;
  settings.arguments = {"--log-level", "6"};
  const auto host = testing::StartHost(settings);
  const int freshDescriptors = OpenDescriptors(host->Pid());
  const size_t freshThreads = ThreadIds(host->Pid()).size();
  const auto pingAll = [&](int port) {
    ServiceClient<WatchdogInterfaceClient> watchdog(host->Port(), "WatchdogInterface");
    Caller caller;
    caller.host = "127.0.0.1";
    caller.port = port;
    for (int i = 0; i < kPings; ++i) {
      RequestId id;
      watchdog->Ping(id, caller);
      EXPECT_FALSE(id.id.empty());
    }
  };
  const auto receivedPings = [&] {
    ServiceClient<StatisticInterfaceClient> statistics(host->Port(), "StatisticInterface");
    ModuleStatistics result;
    statistics->GetStatistics(result);
    for (const auto& detail : result.received_details) {
      if (detail.name == "Ping") return detail.count;
    }
    return 0;
  };
  const auto backToFresh = [&] {
    return OpenDescriptors(host->Pid()) <= freshDescriptors + kPoolDescriptors &&
           ThreadIds(host->Pid()).size() <= freshThreads + kPoolThreads;
  };

  int pings = 0;
  for (const PeerCase& peer : Peers()) {
    SCOPED_TRACE(peer.name);
    {
      RawServer server(peer.session);
      pingAll(server.Port());
      pings += kPings;
      EXPECT_TRUE(Eventually([&] { return receivedPings() >= pings; }, 120s));
    }
    // The peer is gone: what still waits on it fails at once. Far longer than
    // that unless threads or descriptors were left behind.
    EXPECT_TRUE(Eventually(backToFresh, 120s))
        << "from " << freshDescriptors << " descriptors and " << freshThreads << " threads to "
        << OpenDescriptors(host->Pid()) << " and " << ThreadIds(host->Pid()).size();
  }

  RawServer silent(RawServer::Silent);
  pingAll(silent.Port());
  EXPECT_EQ(host->Stop(60s), (ExitStatus{0, 0}));
  EXPECT_NE(host->Log().find("BrokerModule stopped"), std::string::npos);
}

}  // namespace
}  // namespace ovra::reliability
