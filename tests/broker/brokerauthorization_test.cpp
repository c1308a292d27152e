// Who may change which registration under mutual TLS: the caller's
// certificate, as the host hands it through the communicator, must name the
// module (CN or DNS name) or be an administrator's; lookups stay open. A
// refusal is an ordinary reply, one escaped warning and one count.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "broker/brokermoduleinterfacehandler.h"
#include "broker/memory/moduleregister.h"
#include "support/logcapture.h"
#include "support/wirehelpers.h"

namespace ovra::brokermodule {
namespace {

using moduleserverlib::PeerIdentity;
using ovra::testing::CapturedLog;
using ovra::testing::MakeInfo;
using Records = std::vector<std::string>;

// The caller a test sets, for every thread.
class FixedCaller : public moduleserverlib::CallerIdentities {
 public:
  std::optional<PeerIdentity> Current() const override { return caller; }
  // Empty at first, which stands for a caller without a certificate. It has no lock, so set it
  // between calls and not while another thread is in one.
  std::optional<PeerIdentity> caller;
};

// The values go in by the field order of PeerIdentity: common name, DNS names, administrator flag.
// Reordering the fields there would break this helper.
PeerIdentity Certificate(const std::string& commonName, std::vector<std::string> dnsNames = {},
                         bool admin = false) {
  return PeerIdentity{commonName, std::move(dnsNames), admin};
}

class BrokerAuthorizationTest : public ::testing::Test {
 protected:
  BrokerAuthorizationTest() {
    communicator->SetLogger(log.GetLogger());
    // The communicator gets the shared `callers` object and not a fixed identity, so a test can
    // change the caller later and the handler sees it on the next call. The stepping clock keeps
    // repeated refusals from being throttled, so each gives its own line.
    communicator->SetCallerIdentities(callers);
    handler = std::make_shared<BrokerModuleInterfaceHandler>(
        communicator, std::make_shared<ModuleRegister>(), ovra::testing::SteppingClock());
  }

  // Returns 0 for an unknown name, since GetInfo then yields a default record. The lookup runs as
  // whatever caller is set at that moment.
  int32_t PortOf(const std::string& name) {
    ModuleConnectionInfo found;
    handler->GetInfo(found, name);
    return found.port;
  }

  // `name` registered at `port` by an administrator, the log drained.
  void Seed(const std::string& name, int32_t port) {
    // The administrator stays set as the caller afterwards, so a test has to choose its own caller
    // after seeding and not before.
    callers->caller = Certificate("root", {}, true);
    handler->Register(MakeInfo(name, "127.0.0.1", port));
    log.Take();
  }

  // Level 7 lets the routine lines through as well as the warnings, so the tests can compare the
  // complete log.
  CapturedLog log{7};
  std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator =
      std::make_shared<moduleserverlib::ModuleCommunicator>();
  std::shared_ptr<FixedCaller> callers = std::make_shared<FixedCaller>();
  std::shared_ptr<BrokerModuleInterfaceHandler> handler;
};

TEST_F(BrokerAuthorizationTest, RegisterAndUnregisterNeedACertificateNamingTheModule) {
  struct Case {
    std::string what;
    std::optional<PeerIdentity> caller;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"no certificate (plain TCP)", std::nullopt, true},
      {"CN names db", Certificate("db"), true},
      {"a DNS name names db", Certificate("db-host-7", {"db.example", "db"}), true},
      {"administrator", Certificate("operator", {}, true), true},
      {"CN names another module", Certificate("alarms", {"alarms"}), false},
      {"names differ in case", Certificate("DB"), false},
      {"a name that only starts with db", Certificate("db2", {"dbx"}), false},
      {"empty names", Certificate(""), false},
  };
  // One handler serves all the cases, so its counter keeps growing: four refused cases with two
  // refused calls each end at 8.
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case has to start from port 1. An allowed case before it has removed the record, while
    // a refused one has left it there.
    Seed("db", 1);
    callers->caller = c.caller;

    handler->Register(MakeInfo("db", "127.0.0.1", 2));
    EXPECT_EQ(PortOf("db"), c.allowed ? 2 : 1);
    // The padded name matches after trimming. The log of a successful call shows it as sent, "[ db
    // ]", while the refusal shows the trimmed "[db]".
    handler->Unregister(" db ");
    EXPECT_EQ(PortOf("db"), c.allowed ? 0 : 1);

    const Records lines = log.Take();
    if (c.allowed) {
      EXPECT_EQ(lines, (Records{"Replaced [db:127.0.0.1:1] by [db:127.0.0.1:2]",
                                "Registered [db:127.0.0.1:2]", "Unregistered [ db ]"}));
    } else {
      refused += 2;
      // Reading through `caller` is valid here because the one case without a certificate is an
      // allowed one. The case with empty names expects "Certificate []".
      const std::string who = "Certificate [" + c.caller->commonName + "] may not ";
      EXPECT_EQ(lines, (Records{who + "Register [db] (call ignored)",
                                who + "Unregister [db] (call ignored)"}));
    }
    EXPECT_EQ(handler->RefusedChanges(), refused);
  }
}

TEST_F(BrokerAuthorizationTest, LookupsAreOpenToEveryCertificate) {
  Seed("db", 5);
  callers->caller = Certificate("alarms");
  EXPECT_EQ(PortOf("db"), 5);
  // The lookup by a certificate that names another module leaves neither a line nor a count.
  EXPECT_EQ(log.Take(), Records{});
  EXPECT_EQ(handler->RefusedChanges(), 0u);
}

TEST_F(BrokerAuthorizationTest, TheRefusalLineEscapesCertificateAndName) {
  callers->caller = Certificate("evil\ncn", {"x"});
  handler->Register(MakeInfo("db\n[forged]", "127.0.0.1", 9));
  EXPECT_EQ(log.Take(),
            Records{"Certificate [evil\\ncn] may not Register [db\\n[forged]] (call ignored)"});
  // A certificate without a CN is named by its first DNS name.
  callers->caller = Certificate("", {"only-dns"});
  // No module "db" is registered at this point, yet the call is refused: the certificate is
  // checked whether or not there is a record to remove.
  handler->Unregister("db");
  EXPECT_EQ(log.Take(), Records{"Certificate [only-dns] may not Unregister [db] (call ignored)"});
}

}  // namespace
}  // namespace ovra::brokermodule
