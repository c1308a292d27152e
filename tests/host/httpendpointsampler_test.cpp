// The HTTP endpoint's sampler of the calls served, in virtual time: it samples
// every CallRate::kSampleSeconds of its clock once attached, and the status
// page plots the rate between two samples.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "host/ops/httpendpoint.h"
#include "support/httpclient.h"
#include "support/manualclock.h"

namespace ovra::host {
namespace {

class NoRegistrations final : public client::RegistrationSource {
 public:
  RegistrationPage Page(const std::string&, const std::string&, int32_t) override { return {}; }
  RegistryCounters Counters() override { return {}; }
  WatchAnswer Watch(const std::string&, int64_t, int32_t) override { return {}; }
};

TEST(HttpEndpointSampler, TheStatusPagePlotsTheCallsServedBetweenTwoSamplesOfItsClock) {
  testing::ManualClock clock;
  auto state = std::make_shared<HealthState>();
  state->SetPhase(HealthState::Phase::kServing);
  HttpEndpoint endpoint(client::Address{"127.0.0.1", 0}, state, std::make_shared<LogSink>(""),
                        std::make_shared<RecentWarnings>(), clock);
  const int port = endpoint.Start().port;
  HttpSources sources;
  sources.calls = std::make_shared<CallMetrics>();
  sources.statistics = std::make_shared<moduleserverlib::CallStatistics>();
  sources.registrations = std::make_shared<NoRegistrations>();
  sources.openConnections = [] { return 0; };
  CallMetrics& calls = *sources.calls;
  endpoint.Attach(std::move(sources));
  const auto page = [&] { return testing::HttpGet(port, "/").body; };
  const std::chrono::seconds period(CallRate::kSampleSeconds);

  // The first sample since attached: no rate yet.
  ASSERT_TRUE(testing::Step(clock, period));
  EXPECT_NE(page().find("collecting samples"), std::string::npos);

  const char* ping = "WatchdogInterface.Ping";
  for (int i = 0; i < 10 * CallRate::kSampleSeconds; ++i) {
    calls.freeContext(calls.getContext(ping, nullptr), ping);
  }
  ASSERT_TRUE(testing::Step(clock, period));
  const std::string plotted = page();
  EXPECT_EQ(plotted.find("collecting samples"), std::string::npos);
  EXPECT_NE(plotted.find("<div class=\"y\"><span>10/s</span>"), std::string::npos) << plotted;
}

}  // namespace
}  // namespace ovra::host
