// The HTTP endpoint checked by outside tools: promtool accepts the metrics
// page, and headless Chromium renders the status page (its DOM checked, a
// phone-wide screenshot written to tests/artefacts/status-page.png in the
// build tree) and measures it at a phone's width.
// Each test is skipped when its tool is not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <utility>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/httpclient.h"
#include "support/rawconnection.h"
#include "support/serviceclient.h"
#include "support/testcertificates.h"

namespace ovra::testing {
namespace {

// Looks in these fixed directories and does not consult PATH.
bool Installed(const std::string& program) {
  for (const char* directory : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (access((directory + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Gives each test its own host with HTTP on a free port and a connected broker client. A fatal
// failure in SetUp keeps the test body from running, so the tests can rely on httpPort and broker
// being set.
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
  // Declared after host, so it is destroyed first, while the process it talks to still has its
  // owner.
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

constexpr int kPhoneWidth = 390;

// A page showing `url` in a frame as wide as a phone (headless Chromium lays
// its window out at least 500 pixels wide). With `measure`, once the frame
// has loaded, a script measures it: how far it overflows its width, the
// smallest text of the plot (SVG text scaled as drawn), the texts of service
// and method names that break inside, and the prefix the "more" link gives;
// it writes them as JSON into <pre id="measured">.
std::string PhoneFrame(const std::string& url, bool measure) {
  std::string html = "<!DOCTYPE html><html><body style=\"margin:0\"><iframe id=\"phone\" src=\"" +
                     url + "\" style=\"border:0;width:" + std::to_string(kPhoneWidth) +
                     "px;height:1000px\"></iframe>";
  if (!measure) return html + "</body></html>";
  return html + R"(<script>
document.getElementById('phone').addEventListener('load', () => {
  const page = document.getElementById('phone').contentDocument;
  const view = page.defaultView;
  const rate = page.getElementById('rate');
  const chart = rate.closest('figure') || rate;
  const sizes = [];
  const walker = page.createTreeWalker(chart, 4 /* text */);
  while (walker.nextNode()) {
    const element = walker.currentNode.parentElement;
    if (!walker.currentNode.textContent.trim()) continue;
    const drawn = element.namespaceURI === 'http://www.w3.org/2000/svg';
    sizes.push(parseFloat(view.getComputedStyle(element).fontSize) *
               (drawn ? element.getScreenCTM().a : 1));
  }
  const broken = [];
  for (const cell of page.querySelectorAll('#services li, #calls td')) {
    for (const node of cell.childNodes) {
      if (node.nodeType !== 3 || !node.textContent.trim()) continue;
      const range = page.createRange();
      range.selectNodeContents(node);
      if (range.getClientRects().length > 1) broken.push(node.textContent);
    }
  }
  const link = page.querySelector('a[href^="/v1/modules"]');
  const href = link ? link.getAttribute('href') : '';
  const measured = document.createElement('pre');
  measured.id = 'measured';
  measured.textContent = JSON.stringify({
    width: page.documentElement.clientWidth,
    overflow: page.documentElement.scrollWidth - page.documentElement.clientWidth,
    smallestLabel: Math.min(...sizes),
    broken: broken,
    href: href,
    prefix: href ? new URL(href, 'http://127.0.0.1/').searchParams.get('prefix') : null,
  });
  document.body.appendChild(measured);
});
</script></body></html>)";
}

const std::vector<std::string> kBrowser = {"--headless", "--no-sandbox", "--disable-gpu",
                                           "--hide-scrollbars"};

RunResult Chromium(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kBrowser.begin(), kBrowser.end());
  return RunProgram("/usr/bin/chromium", arguments, std::chrono::seconds(120));
}

// The text of the element with `id` in a dumped DOM, its entities decoded.
std::string ElementText(const std::string& dom, const std::string& id) {
  const std::string open = "<pre id=\"" + id + "\">";
  const size_t start = dom.find(open);
  if (start == std::string::npos) return {};
  std::string text = dom.substr(start + open.size(), dom.find("</pre>", start) - start - open.size());
  for (const auto& [entity, character] :
       std::vector<std::pair<std::string, std::string>>{{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, entity.size(), character);
    }
  }
  return text;
}

TEST_F(HttpToolsTest, ChromiumRendersTheStatusPageAlsoOnAPhone) {
  if (!Installed("chromium")) GTEST_SKIP() << "chromium is missing";
  for (const char* name : {"alarms", "db-primary", "db-replica", "reports", "web-frontend"}) {
    Register(name, "10.0.0.7", 7000);
  }
  Register("", "10.0.0.1", 900);  // warned about
  // Calls until the page plots a line through at least two rates.
  ASSERT_TRUE(Eventually(
      [&] {
        ModuleConnectionInfo found;
        for (int i = 0; i < 20; ++i) (*broker)->GetInfo(found, "alarms");
        return HttpGet(httpPort, "/").body.find("stroke-width=\"2\"") != std::string::npos;
      },
      std::chrono::seconds(40)));

  const RunResult dom = Chromium({"--dump-dom", Url("/")});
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
  const std::string directory = MakeTempDirectory();
  std::ofstream(directory + "/shown.html") << PhoneFrame(Url("/"), false);
  const RunResult taken = Chromium({"--window-size=" + std::to_string(kPhoneWidth) + ",1000",
                                    "--screenshot=" + shot.string(),
                                    "file://" + directory + "/shown.html"});
  ASSERT_EQ(taken.status, (ExitStatus{0, 0})) << taken.err;
  std::ifstream png(shot, std::ios::binary);
  char magic[8] = {};
  png.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n") << shot;

  // More registrations under a prefix that needs encoding than the page shows.
  const std::string prefix = "a&b #c";
  for (int i = 0; i < 101; ++i) Register(prefix + "-" + std::to_string(1000 + i), "10.0.0.8", 7001);
  const HttpReply page = HttpGet(httpPort, "/?prefix=a%26b+%23c");
  ASSERT_EQ(page.status, 200);
  // Measured from a copy beside the frame (the page is self-contained), so
  // that the frame's script may read it.
  std::ofstream(directory + "/status.html") << page.body;
  std::ofstream(directory + "/measured.html") << PhoneFrame("status.html", true);
  const RunResult phone = Chromium({"--allow-file-access-from-files", "--dump-dom",
                                    "file://" + directory + "/measured.html"});
  ASSERT_EQ(phone.status, (ExitStatus{0, 0})) << phone.err;
  const std::string text = ElementText(phone.out, "measured");
  ASSERT_FALSE(text.empty()) << phone.out;
  const nlohmann::json measured = nlohmann::json::parse(text);
  EXPECT_EQ(measured.at("width"), kPhoneWidth) << text;
  EXPECT_LE(measured.at("overflow").get<double>(), 0) << text;
  EXPECT_GE(measured.at("smallestLabel").get<double>(), 10) << text;
  EXPECT_TRUE(measured.at("broken").empty()) << text;
  ASSERT_EQ(measured.at("prefix"), prefix) << text;
  const HttpReply more = HttpGet(httpPort, measured.at("href").get<std::string>());
  ASSERT_EQ(more.status, 200);
  const nlohmann::json listed = nlohmann::json::parse(more.body);
  EXPECT_EQ(listed.size(), 101u);
  for (const nlohmann::json& record : listed) {
    EXPECT_EQ(record.at("name").get<std::string>().rfind(prefix, 0), 0u) << record;
  }
}

}  // namespace
}  // namespace ovra::testing
