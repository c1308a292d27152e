// The HTTP endpoint checked by outside tools: promtool accepts the metrics
// page, and headless Chromium renders the status page (its DOM checked, a
// screenshot written to tests/artefacts/status-page.png in the build tree).
// Each test is skipped when its tool is not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/httpclient.h"
#include "support/rawconnection.h"
#include "support/serviceclient.h"
#include "support/testcertificates.h"

namespace ovra::testing {
namespace {

bool Installed(const std::string& program) {
  for (const char* directory : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (access((directory + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class HttpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostSettings settings;
    settings.arguments = {"--http", "127.0.0.1:0"};
    host = StartHost(std::move(settings));
    ASSERT_TRUE(host->WaitForLog("Registered BrokerModule at 127.0.0.1:")) << host->Log();
    httpPort = HttpPort(*host).value_or(0);
    ASSERT_NE(httpPort, 0);
    broker = std::make_unique<ServiceClient<BrokerModuleInterfaceClient>>(host->Port(),
                                                                           "BrokerModuleInterface");
  }

  void Register(const std::string& name, const std::string& address, int32_t port) {
    ModuleConnectionInfo info;
    info.name = name;
    info.host = address;
    info.port = port;
    (*broker)->Register(info);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort) + path;
  }

  std::unique_ptr<HostProcess> host;
  int httpPort = 0;
  std::unique_ptr<ServiceClient<BrokerModuleInterfaceClient>> broker;
};

// promtool's verdict on the metrics page of the HTTP endpoint on `port`.
void ExpectPromtoolAccepts(int port) {
  const HttpReply metrics = HttpGet(port, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  const std::string file = MakeTempDirectory() + "/metrics.txt";
  std::ofstream(file) << metrics.body;
  const RunResult checked = RunProgram("/bin/sh", {"-c", "promtool check metrics < " + file});
  EXPECT_EQ(checked.status, (ExitStatus{0, 0})) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");
}

TEST_F(HttpToolsTest, PromtoolAcceptsTheMetricsPage) {
  if (!Installed("promtool")) GTEST_SKIP() << "promtool (Debian package prometheus) is missing";
  Register("alarms", "10.0.0.1", 900);
  Register("", "10.0.0.1", 900);  // a refused call shows in the counters too
  RawConnection(httpPort).Send("POST / HTTP/1.1\r\n\r\n");  // a refused HTTP request
  ExpectPromtoolAccepts(httpPort);
}

// With TLS the page has the handshake failures too.
TEST(HttpTools, PromtoolAcceptsTheMetricsPageOfATlsHost) {
  if (!Installed("promtool")) GTEST_SKIP() << "promtool (Debian package prometheus) is missing";
  const TestCertificates certificates({"BrokerModule"});
  HostSettings settings;
  settings.arguments = certificates.Arguments("BrokerModule");
  settings.arguments.insert(settings.arguments.end(), {"--http", "127.0.0.1:0"});
  auto host = StartHost(std::move(settings));
  ASSERT_TRUE(host->WaitForLog("Registered BrokerModule at 127.0.0.1:")) << host->Log();
  RawConnection(host->Port()).FinishAndRead();  // closed before a handshake: not counted
  RawConnection(host->Port()).Send("plain text, no handshake");
  ASSERT_TRUE(host->WaitForLog("TLS handshake with 127.0.0.1 failed")) << host->Log();
  ExpectPromtoolAccepts(HttpPort(*host).value_or(0));
}

TEST_F(HttpToolsTest, ChromiumRendersTheStatusPage) {
  if (!Installed("chromium")) GTEST_SKIP() << "chromium is missing";
  for (const char* name : {"alarms", "db-primary", "db-replica", "reports", "web-frontend"}) {
    Register(name, "10.0.0.7", 7000);
  }
  Register("", "10.0.0.1", 900);  // warned about
  // Calls until the page plots at least two intervals of them.
  ASSERT_TRUE(Eventually(
      [&] {
        ModuleConnectionInfo found;
        for (int i = 0; i < 20; ++i) (*broker)->GetInfo(found, "alarms");
        const std::string page = HttpGet(httpPort, "/").body;
        return page.find("<polyline") != std::string::npos &&
               page.find(" s</text>") != std::string::npos &&
               page.find("-5 s</text>") == std::string::npos;
      },
      std::chrono::seconds(40)));

  const std::vector<std::string> browser = {"--headless", "--no-sandbox", "--disable-gpu",
                                            "--hide-scrollbars"};
  std::vector<std::string> dump = browser;
  dump.insert(dump.end(), {"--dump-dom", Url("/")});
  const RunResult dom = RunProgram("/usr/bin/chromium", dump, std::chrono::seconds(120));
  ASSERT_EQ(dom.status, (ExitStatus{0, 0})) << dom.err;
  for (const std::string& part :
       {std::string("<span id=\"health\" class=\"badge ok\">ok</span>"),
        std::string("<li>BrokerAdminInterface</li>"), std::string("<td>db-replica</td>"),
        std::string("<svg id=\"rate\""), std::string("<polyline"),
        std::string("Empty module name passed to Register (call ignored)")}) {
    EXPECT_NE(dom.out.find(part), std::string::npos) << part << "\n" << dom.out;
  }

  const std::filesystem::path artefacts = std::filesystem::path(TEST_BINARY_DIR) / "../tests/artefacts";
  std::filesystem::create_directories(artefacts);
  const std::filesystem::path shot = artefacts / "status-page.png";
  std::filesystem::remove(shot);
  std::vector<std::string> screenshot = browser;
  screenshot.insert(screenshot.end(),
                    {"--window-size=412,1000", "--screenshot=" + shot.string(), Url("/")});
  const RunResult taken = RunProgram("/usr/bin/chromium", screenshot, std::chrono::seconds(120));
  ASSERT_EQ(taken.status, (ExitStatus{0, 0})) << taken.err;
  std::ifstream png(shot, std::ios::binary);
  char magic[8] = {};
  png.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n") << shot;
}

}  // namespace
}  // namespace ovra::testing
