// One long-lived connection to a real moduleserver carries any number of
// calls: the message size limit applies to each message, on the served side
// and on the client's wire stack alike, not to all bytes a connection ever
// carries.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BrokerModuleInterface.h"
#include "moduleserver/transport/wirestack.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

// The smallest limit the host accepts; the client gets the same.
constexpr int32_t kLimitBytes = 4096;

// A GetInfo request is about 45 bytes and its reply about 50, so one
// connection carries some 5 MB here, over 1000 times the limit. Counted over
// the connection's life (as libthrift 0.17's buffered transport does), the
// limit ended it after about 120 calls; at the default 16 MiB that is the
// drop after some 434,000 calls, so these calls stand for well over 300
// million at the default limit.
constexpr int kCalls = 100000;

// A host with the smallest limit, and a broker client of it with `limit`.
class LongConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    HostSettings settings;
    settings.arguments = {"--max-message-size", std::to_string(kLimitBytes)};
    host = StartHost(settings);
  }

  ServiceClient<BrokerModuleInterfaceClient> Connect(int32_t limit) {
    moduleserverlib::ClientWire wire = LoopbackWire(host->Port(), "BrokerModuleInterface");
    wire.maxMessageBytes = limit;
    return ServiceClient<BrokerModuleInterfaceClient>(wire);
  }

  std::unique_ptr<HostProcess> host;
};

TEST_F(LongConnection, CarriesCallsFarBeyondTheMessageSizeLimitInTotal) {
  auto broker = Connect(kLimitBytes);
  ModuleConnectionInfo probe;
  probe.name = "probe";
  probe.host = "10.9.9.9";
  probe.port = 99;
  broker->Register(probe);
  int done = 0;
  try {
    for (; done < kCalls; ++done) {
      ModuleConnectionInfo found;
      broker->GetInfo(found, "probe");
      ASSERT_EQ(found, probe);
    }
  } catch (const std::exception& e) {
    FAIL() << "call " << done << " failed: " << e.what() << "\n" << host->Log();
  }
  EXPECT_EQ(host->Stop(), (ExitStatus{0, 0}));
}

// Each message still has the limit: a request beyond it ends its connection.
TEST_F(LongConnection, AMessageBeyondTheLimitIsStillRefused) {
  auto broker = Connect(moduleserverlib::ClientWire().maxMessageBytes);
  ModuleConnectionInfo found;
  EXPECT_ANY_THROW(broker->GetInfo(found, std::string(2 * kLimitBytes, 'x')));
  EXPECT_EQ(host->Stop(), (ExitStatus{0, 0}));
}

}  // namespace
}  // namespace ovra::testing
