// moduleservers and brokerctl over TLS, with certificates made by openssl at
// test time: mutual TLS on the served port, refused peers that leave the
// host serving, who may change which registration, two hosts, a watchdog
// answer and a broker watch over TLS, and handshakes that cannot hold a
// server thread.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <thrift/transport/TBufferTransports.h>

#include "BrokerModuleInterface.h"
#include "moduleserverlib/transport/tlssockets.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/httpclient.h"
#include "support/hostprocess.h"
#include "support/process.h"
#include "support/rawconnection.h"
#include "support/serviceclient.h"
#include "support/testcertificates.h"
#include "support/wirehelpers.h"

namespace ovra::testing {
namespace {

using moduleserverlib::SocketMaker;
using moduleserverlib::TlsFiles;
using moduleserverlib::TlsSocketMaker;
using Sockets = std::shared_ptr<const SocketMaker>;

const std::string kHandshakeFailed = "TLS handshake with 127.0.0.1 failed: ";

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates = new TestCertificates({"BrokerModule", "Second", "alarms", "admin", "--days", "-1",
                                         "expired", "--ca", "other", "alien", "--ca", "ca",
                                         "--days", "30", "--hosts", "DNS:elsewhere.example",
                                         "elsewhere"});
  }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }

  static Sockets As(const std::string& name, const std::string& authority = "ca") {
    return std::make_shared<TlsSocketMaker>(certificates->Files(name, authority));
  }

  // A TLS host of `name` with its own certificate, mutual TLS, "admin" as
  // the administrator.
  static std::unique_ptr<HostProcess> StartTlsHost(std::vector<std::string> extra = {},
                                                   const std::string& name = "BrokerModule",
                                                   std::optional<int> brokerPort = {}) {
    HostSettings settings;
    settings.name = name;
    settings.brokerPort = brokerPort;
    settings.arguments = certificates->Arguments(name);
    settings.arguments.insert(settings.arguments.end(), {"--tls-admin", "admin"});
    settings.arguments.insert(settings.arguments.end(), extra.begin(), extra.end());
    return StartHost(settings);
  }

  static ModuleConnectionInfo Lookup(int port, const std::string& name, const Sockets& sockets) {
    ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface", 10000, sockets);
    ModuleConnectionInfo found;
    broker->GetInfo(found, name);
    return found;
  }

  static void Register(int port, const ModuleConnectionInfo& info, const Sockets& sockets) {
    ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface", 10000, sockets);
    broker->Register(info);
  }

  static void Unregister(int port, const std::string& name, const Sockets& sockets) {
    ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface", 10000, sockets);
    broker->Unregister(name);
  }

  // The record of `name` once the broker has it at `expectedPort`, or the
  // last answer after a bound.
  static ModuleConnectionInfo AwaitRecord(int port, const std::string& name, int expectedPort,
                                          const Sockets& sockets) {
    ModuleConnectionInfo found;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      try {
        found = Lookup(port, name, sockets);
        if (found.port == expectedPort) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return found;
  }

  static RunResult Brokerctl(int port, const std::string& as, std::vector<std::string> arguments) {
    if (!as.empty()) {
      const std::vector<std::string> tls = certificates->Arguments(as);
      arguments.insert(arguments.begin(), tls.begin(), tls.end());
    }
    return RunBrokerctl(port, arguments);
  }

  static TestCertificates* certificates;
};

TestCertificates* TlsTest::certificates = nullptr;

TEST_F(TlsTest, AGoodCertificateRegistersAndLooksUp) {
  auto host = StartTlsHost();
  // The host registered itself over TLS with its own certificate.
  EXPECT_EQ(AwaitRecord(host->Port(), "BrokerModule", host->Port(), As("alarms")).port,
            host->Port())
      << host->Log();
  Register(host->Port(), MakeInfo("alarms", "127.0.0.1", 7001), As("alarms"));
  const ModuleConnectionInfo found = Lookup(host->Port(), "alarms", As("alarms"));
  EXPECT_EQ(found.name, "alarms");
  EXPECT_EQ(found.port, 7001);
  // Connections that end in order leave no trace: no failed handshake, and
  // no complaint of the library about closing.
  ASSERT_EQ(host->Stop(), (ExitStatus{0, 0}));
  const std::string log = host->Log();
  EXPECT_NE(log.find("Registered [alarms:127.0.0.1:7001]"), std::string::npos) << log;
  EXPECT_EQ(Occurrences(log, "TLS handshake with"), 0u) << log;
  EXPECT_EQ(Occurrences(log, "Thrift: "), 0u) << log;
}

TEST_F(TlsTest, RefusedPeersAreLoggedWithTheReasonAndTheHostServesOthers) {
  struct Case {
    std::string what;
    Sockets sockets;
    std::string reason;  // a part of the logged reason
    std::string kind;    // the reason label of the failures' counter
  };
  const std::vector<Case> cases = {
      {"plain TCP", nullptr, "wrong version number", "protocol"},
      {"no client certificate",
       std::make_shared<TlsSocketMaker>(TlsFiles{"", "", certificates->Path("ca.pem")}),
       "peer did not return a certificate", "certificate"},
      {"a certificate of another authority", As("alien"), "unable to get local issuer certificate",
       "certificate"},
      {"an expired certificate", As("expired"), "certificate has expired", "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = StartTlsHost({"--http", "127.0.0.1:0"});
    // Twice from one address: logged once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_ANY_THROW(Lookup(host->Port(), "BrokerModule", c.sockets));
    }
    Register(host->Port(), MakeInfo("alarms", "127.0.0.1", 7002), As("alarms"));
    EXPECT_EQ(Lookup(host->Port(), "alarms", As("alarms")).port, 7002);
    const int http = HttpPort(*host).value_or(0);
    const std::string counted = "moduleserver_tls_handshake_failures_total{reason=\"" + c.kind + "\"} 2\n";
    std::string metrics;
    EXPECT_TRUE(Eventually([&] {
      metrics = HttpGet(http, "/metrics").body;
      return metrics.find(counted) != std::string::npos;
    })) << metrics;
    // A peer may see the refusal before the host logged it: the log is
    // complete once the host stopped.
    ASSERT_EQ(host->Stop(), (ExitStatus{0, 0}));
    const std::string log = host->Log();
    EXPECT_EQ(Occurrences(log, kHandshakeFailed), 1u) << log;
    const size_t line = log.find(kHandshakeFailed);
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(c.reason), std::string::npos)
        << log;
  }
}

TEST_F(TlsTest, ACertificateChangesOnlyTheRegistrationItNamesAndAnAdminAny) {
  auto host = StartTlsHost({"--http", "127.0.0.1:0"});
  const int port = host->Port();
  const Sockets alarms = As("alarms");
  const Sockets admin = As("admin");

  Register(port, MakeInfo("db", "127.0.0.1", 8001), alarms);
  Register(port, MakeInfo("alarms", "127.0.0.1", 8002), alarms);
  Register(port, MakeInfo("localhost", "127.0.0.1", 8004), alarms);
  EXPECT_EQ(Lookup(port, "db", alarms).port, 0);
  EXPECT_EQ(Lookup(port, "localhost", alarms).port, 0);
  EXPECT_EQ(Lookup(port, "alarms", alarms).port, 8002);

  Register(port, MakeInfo("db", "127.0.0.1", 8003), admin);
  Unregister(port, "db", alarms);
  EXPECT_EQ(Lookup(port, "db", alarms).port, 8003);
  Unregister(port, "db", admin);
  EXPECT_EQ(Lookup(port, "db", alarms).port, 0);
  Unregister(port, "alarms", alarms);
  EXPECT_EQ(Lookup(port, "alarms", alarms).port, 0);

  ASSERT_TRUE(host->WaitForLog("Unregistered [alarms]")) << host->Log();
  const std::string log = host->Log();
  EXPECT_EQ(Occurrences(log, "Certificate [alarms] may not Register [db] (call ignored)"), 1u)
      << log;
  EXPECT_EQ(Occurrences(log, "Certificate [alarms] may not Unregister [db] (call ignored)"), 1u)
      << log;
  // The refusal of "localhost" follows within the second, so only the
  // counter shows it.
  EXPECT_EQ(Occurrences(log, "may not"), 2u) << log;
  const std::string metrics = HttpGet(HttpPort(*host).value_or(0), "/metrics").body;
  EXPECT_NE(metrics.find("\nbrokermodule_changes_refused_total 3\n"), std::string::npos) << metrics;
}

TEST_F(TlsTest, TwoHostsFindEachOtherAndAWatchdogAnswerTravelsOverTls) {
  auto broker = StartTlsHost();
  auto second = StartTlsHost({}, "Second", broker->Port());
  const ModuleConnectionInfo found =
      AwaitRecord(broker->Port(), "Second", second->Port(), As("alarms"));
  EXPECT_EQ(found.port, second->Port()) << broker->Log() << second->Log();
  EXPECT_EQ(found.host, "127.0.0.1");

  // The second host answers the ping at brokerctl's TLS answer port, which
  // asks for its certificate.
  const RunResult ping = Brokerctl(second->Port(), "alarms", {"ping", "--timeout", "20"});
  EXPECT_EQ(ping.status, (ExitStatus{0, 0})) << ping.out << ping.err << second->Log();
  EXPECT_NE(ping.out.find("answer received at 127.0.0.1:"), std::string::npos) << ping.out;

  // Stopping the second host withdraws its registration over TLS.
  ASSERT_EQ(second->Stop(), (ExitStatus{0, 0})) << second->Log();
  EXPECT_EQ(Lookup(broker->Port(), "Second", As("alarms")).port, 0) << broker->Log();
  const std::string logs = broker->Log() + second->Log();
  EXPECT_EQ(Occurrences(logs, "TLS handshake with"), 0u) << logs;
  EXPECT_EQ(Occurrences(logs, "Thrift: "), 0u) << logs;
}

// The watch of --watch-broker is one more connection the host opens: it
// speaks TLS with the host's certificate, and stopping ends it.
TEST_F(TlsTest, AWatchingHostWatchesItsBrokerOverTls) {
  auto broker = StartTlsHost();
  auto second = StartTlsHost({"--watch-broker"}, "Second", broker->Port());
  EXPECT_TRUE(second->WaitForLog(" from revision ")) << second->Log() << broker->Log();
  ASSERT_EQ(second->Stop(std::chrono::seconds(10)), (ExitStatus{0, 0})) << second->Log();
  const std::string logs = broker->Log() + second->Log();
  EXPECT_EQ(Occurrences(logs, "TLS handshake with"), 0u) << logs;
  EXPECT_EQ(Occurrences(logs, "Broker watch at "), 1u) << logs;
}

TEST_F(TlsTest, BrokerctlRegistersLooksUpAndUnregistersOverTls) {
  auto host = StartTlsHost();
  const int port = host->Port();

  RunResult run = Brokerctl(port, "alarms", {"register", "alarms", "127.0.0.1", "9001"});
  EXPECT_EQ(run.status, (ExitStatus{0, 0})) << run.err;
  EXPECT_EQ(run.out, "registered alarms at 127.0.0.1:9001 (NORMAL_)\n");
  run = Brokerctl(port, "alarms", {"info", "alarms"});
  EXPECT_EQ(run.out, "alarms at 127.0.0.1:9001 (NORMAL_)\n") << run.err;

  // Another module's name is refused; the broker ignores it like any bad call.
  run = Brokerctl(port, "alarms", {"register", "db", "127.0.0.1", "9002"});
  EXPECT_EQ(run.status, (ExitStatus{1, 0}));
  EXPECT_NE(run.err.find("the broker ignored the registration of \"db\""), std::string::npos)
      << run.err;

  // Without TLS the call fails, and the message says what may be missing.
  run = Brokerctl(port, "", {"info", "alarms"});
  EXPECT_EQ(run.status, (ExitStatus{1, 0}));
  EXPECT_EQ(run.err, "brokerctl: call to 127.0.0.1:" + std::to_string(port) +
                         " failed: the peer closed the connection at once, without an answer "
                         "(No more data to read.); a TLS port wants --tls-cert and --tls-key "
                         "(and --tls-ca)\n");

  run = Brokerctl(port, "alarms", {"unregister", "alarms"});
  EXPECT_EQ(run.status, (ExitStatus{0, 0})) << run.err;
  EXPECT_EQ(Lookup(port, "alarms", As("alarms")).port, 0);
}

TEST_F(TlsTest, BrokerctlOverTlsAtAPlainHostSaysWhatToCheck) {
  auto host = StartHost();
  const RunResult run = Brokerctl(host->Port(), "alarms", {"info", "alarms"});
  EXPECT_EQ(run.status, (ExitStatus{1, 0}));
  EXPECT_EQ(run.err.rfind("brokerctl: call to 127.0.0.1:" + std::to_string(host->Port()) +
                              " failed: TLS failed (",
                          0),
            0u)
      << run.err;
  EXPECT_NE(run.err.find("); does the peer serve TLS with a certificate that --tls-ca trusts?\n"),
            std::string::npos)
      << run.err;
}

TEST_F(TlsTest, SilentStalledAndTricklingHandshakesEndAtTheIdleLimit) {
  // One connection at a time: a silent handshake must not keep the next
  // client out.
  // A broker elsewhere (not there): no connection of the host's own in the cap.
  auto host = StartTlsHost(
      {"--idle-timeout", "300", "--max-connections", "1", "--http", "127.0.0.1:0"}, "BrokerModule",
      FreePort());
  RawConnection silent(host->Port());
  ASSERT_TRUE(silent.Connected());
  EXPECT_TRUE(silent.ReadToEnd().second) << "the host kept a silent handshake open";
  // A TLS record header and the start of a ClientHello, then nothing.
  RawConnection stalled(host->Port());
  ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01\x00\x80\x01\x00", 7)));
  EXPECT_TRUE(stalled.ReadToEnd().second) << "the host kept a stalled handshake open";

  // A ClientHello sent a byte at a time, each well within the idle limit:
  // the handshake as a whole still has to end within it.
  RawConnection trickling(host->Port());
  const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !trickling.Send(std::string(1, hello[i % hello.size()]));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Its record (512 bytes) is never complete: only the limit ends it.
  EXPECT_TRUE(refused) << "the host kept a trickling handshake open";

  RawConnection holding(host->Port());
  ASSERT_TRUE(holding.Connected());
  Register(host->Port(), MakeInfo("alarms", "127.0.0.1", 9101), As("alarms"));
  EXPECT_EQ(Lookup(host->Port(), "alarms", As("alarms")).port, 9101);
  // Logged once for the address, with whichever reason came first.
  EXPECT_TRUE(host->WaitForLog(kHandshakeFailed)) << host->Log();
  const std::string metrics = HttpGet(HttpPort(*host).value_or(0), "/metrics").body;
  EXPECT_NE(metrics.find("moduleserver_tls_handshake_failures_total{reason=\"timeout\"} 3\n"),
            std::string::npos)
      << metrics;
}

TEST_F(TlsTest, AnOpenConnectionEndsAtTheIdleLimitAndAClientWaitsNoLongerThanItsTimeOut) {
  using apache::thrift::transport::TTransportException;
  auto host = StartTlsHost({"--idle-timeout", "300"});
  ModuleConnectionInfo found;
  {
    // Silent after a call: the host ends it, long before the client's 10 s.
    ServiceClient<BrokerModuleInterfaceClient> idle(host->Port(), "BrokerModuleInterface", 10000,
                                                    As("alarms"));
    idle->GetInfo(found, "nobody");
    try {
      EXPECT_FALSE(idle.Transport().peek()) << "the host kept an idle connection open";
    } catch (const TTransportException& e) {
      EXPECT_EQ(e.getType(), TTransportException::END_OF_FILE) << e.what();
    }
  }
  // A host that stops answering (stopped by a signal) after a call; the
  // client's limit is made short only after its handshake and first call.
  ServiceClient<BrokerModuleInterfaceClient> waiting(host->Port(), "BrokerModuleInterface", 10000,
                                                     As("alarms"));
  waiting->GetInfo(found, "nobody");
  auto& buffered = dynamic_cast<apache::thrift::transport::TBufferedTransport&>(waiting.Transport());
  auto socket =
      std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(buffered.getUnderlyingTransport());
  ASSERT_TRUE(socket);
  socket->setRecvTimeout(100);
  ASSERT_EQ(kill(host->Pid(), SIGSTOP), 0);
  ASSERT_TRUE(Eventually([&] { return AllThreadsStopped(host->Pid()); }));
  try {
    waiting->GetInfo(found, "nobody");
    ADD_FAILURE() << "a stopped host answered";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::TIMED_OUT) << e.what();
  }
  ASSERT_EQ(kill(host->Pid(), SIGCONT), 0);
}

TEST_F(TlsTest, ClientsRefuseAServerWhoseCertificateNamesAnotherHost) {
  // Signed by the trusted authority, but for elsewhere.example only.
  HostSettings settings;
  settings.name = "elsewhere";
  settings.arguments = certificates->Arguments("elsewhere");
  auto host = StartHost(settings);
  try {
    Lookup(host->Port(), "elsewhere", As("alarms"));
    ADD_FAILURE() << "a certificate for another host was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("authorize"), std::string::npos) << e.what();
  }
}

TEST_F(TlsTest, WithoutAnAuthorityTheHostAsksForNoCertificateAndLeavesChangesOpen) {
  HostSettings settings;
  const TlsFiles own = certificates->Files("BrokerModule");
  settings.arguments = {"--tls-cert", own.certificate, "--tls-key", own.privateKey};
  auto host = StartHost(settings);
  const Sockets anonymous =
      std::make_shared<TlsSocketMaker>(TlsFiles{"", "", certificates->Path("ca.pem")});
  Register(host->Port(), MakeInfo("db", "127.0.0.1", 9201), anonymous);
  EXPECT_EQ(Lookup(host->Port(), "db", anonymous).port, 9201) << host->Log();
  EXPECT_ANY_THROW(Lookup(host->Port(), "db", nullptr));
}

TEST_F(TlsTest, MissingOrMismatchedFilesStopTheStartWithTheirNameAndReason) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string cert = certificates->Path("alarms.pem");
  const std::string key = certificates->Path("alarms.key");
  const std::vector<Case> cases = {
      {{"--tls-cert", "/nonexistent.pem", "--tls-key", key},
       "cannot load the TLS certificate /nonexistent.pem: No such file or directory\n"},
      {{"--tls-cert", cert, "--tls-key", "/nonexistent.key"},
       "cannot load the TLS key /nonexistent.key: No such file or directory\n"},
      {{"--tls-cert", cert, "--tls-key", certificates->Path("admin.key")},
       "cannot load the TLS key " + certificates->Path("admin.key") + ": " +
           "SSL_CTX_use_PrivateKey_file: key values mismatch"},
      {{"--tls-cert", cert, "--tls-key", key, "--tls-ca", "/nonexistent-ca.pem"},
       "cannot load the TLS authority /nonexistent-ca.pem: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult run = RunProgram(BinaryPath("moduleserver"), arguments);
    EXPECT_EQ(run.status, (ExitStatus{1, 0})) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace ovra::testing
