/*
 * Tests the probe-backed settings agent on POSIX against three real endpoints: an openssl test
 * server with a self-signed certificate, a listener that never answers, and a port with nothing on
 * it. ok() runs the dialog's OK on a state freshly loaded from a fake registry and returns the
 * status line. Each case then checks what the registry saved, which server the tray now uses and
 * which error boxes appeared. Probe bounds of one and one and a half seconds keep the silent
 * listener from stalling the test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/secsh/agent/agent-rest-client.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "zelvo-agent-windows/flows/settings-agent.h"
#include "zelvo-agent-windows/registry/fake-registry.h"
#include "zelvo-agent-windows/ui/dialog-text.h"

namespace zelvo::winagent {
namespace {

using namespace std::chrono_literals;

// A loopback listener that completes TCP handshakes from its backlog and never answers.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the system pick any free loopback port; getsockname then reads back the one it
    // chose.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 16);
  }
  ~SilentListener() { ::close(fd); }
};

struct RecordingView final : ui::SettingsView {
  // The view's hooks do nothing, because the tests read the registry, the probe state and the
  // error boxes instead.
  void ShowProbing() override {}
  void Refresh() override {}
};

class ProbeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tray starts with no server configured, so any endpoint later found on it was set by the
    // settings flow.
    auto clients = makeAPIClient("zelvo", std::nullopt);
    ASSERT_TRUE(clients);
    auto eph = makeEphemeralKey(1);
    ASSERT_TRUE(eph);
    tray = std::make_unique<TrayAgent>(std::move(*clients), *eph);
    httpsprobe::HttpsProbeOptions o;
    o.connect_timeout = 1000ms;
    o.timeout = 1500ms;
    o.out = std::tmpfile();
    agent = std::make_unique<ProbeSettingsAgent>(
        *tray, [this](std::string_view t) { boxes.emplace_back(t); }, o);
  }
  // OK on `typed` with a fresh dialog state; the status line afterwards.
  std::string ok(const std::string& typed) {
    std::string opened;
    // Each call reloads the saved settings, so the probe state starts as the dialog would open
    // with it.
    probe = ui::loadSettings(*key, opened);
    // When settingsOK refuses, the dialog would stay open; "(open)" reports that case.
    if (!ui::settingsOK(typed, probe, *key, *agent, view)) return "(open)";
    std::string line;
    ui::updateView(probe, line);
    return line;
  }

  std::unique_ptr<TrayAgent> tray;
  std::unique_ptr<ProbeSettingsAgent> agent;
  fakes::FakeRegistry reg;
  // This is a reference into the fake registry's values under the settings key, which the flow
  // writes through key.
  fakes::Values& values = reg.keys[std::string(kSettingsKey)];
  std::unique_ptr<RegistryKey> key = reg.KeyAt(kSettingsKey);
  ui::ProbeState probe;
  RecordingView view;
  std::vector<std::string> boxes;
};

TEST_F(ProbeSettingsTest, UntrustedServerAndBareListenerAreSavedWithTheirStatus) {
  const std::string td = zelvo::testing::FixturePath("lib/utils/httpsprobe/testdata/");
  const int port = zelvo::testing::FreePort();
  zelvo::testing::Daemon server;
  ASSERT_TRUE(server.Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-www",
                            "-cert", td + "self.pem", "-key", td + "self.key"},
                           "/dev/null"));
  ASSERT_TRUE(zelvo::testing::WaitForPort(port, 20s));

  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The self-signed server is saved with probe status 2 and its DER certificate, and the rebuilt
  // REST client points at it at once.
  EXPECT_EQ(ok(host), "HTTPS with untrusted certificate");
  EXPECT_EQ(values.get<std::string>("CaApiEndpoint").value_or("?"), "https://" + host);
  EXPECT_EQ(values.get<uint32_t>("CaApiProbeStatus").value_or(0), 2u);
  auto der = zelvo::testing::ReadFile(td + "self.der");
  EXPECT_EQ(values.get<std::vector<uint8_t>>("CaApiCertificate").value_or(std::vector<uint8_t>{}),
            std::vector<uint8_t>(der.begin(), der.end()));
  // The rebuilt clients name the saved server and trust its certificate at once.
  EXPECT_EQ(tray->Agent().RestClient->GetBaseURL(), "https://" + host);
  EXPECT_TRUE(boxes.empty()) << boxes.front();

  SilentListener silent;
  const std::string bare = "127.0.0.1:" + std::to_string(silent.port);
  // The silent listener accepts the TCP connection but sends nothing; within the time bounds this
  // is reported as a non-HTTP server and saved with status 4.
  EXPECT_EQ(ok(bare), "Non-HTTP server reachable");
  EXPECT_EQ(values.get<std::string>("CaApiEndpoint").value_or("?"), "https://" + bare);
  EXPECT_EQ(values.get<uint32_t>("CaApiProbeStatus").value_or(0), 4u);

  const int closed = zelvo::testing::FreePort();
  // Nothing listens on this freed port, so the probe fails. The result is one error box, an empty
  // endpoint in the probe state, and the endpoint saved earlier left in place.
  EXPECT_EQ(ok("127.0.0.1:" + std::to_string(closed)), "(open)");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "API endpoint test failed");
  EXPECT_EQ(probe.EndpointURL, "");
  EXPECT_EQ(values.get<std::string>("CaApiEndpoint").value_or("?"), "https://" + bare) << "a failed probe saved";
}

TEST_F(ProbeSettingsTest, UrlForms) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* https;
  } cases[] = {
      {"https://zelvo.example:8443", "https", "https://zelvo.example:8443"},
      {"HTTP://Zelvo.example/x", "http", "https://Zelvo.example/x"},
      {"https://zelvo", "https", "https://zelvo"},
  };
  for (const auto& c : cases) {
    auto p = agent->ParseURL(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->httpsForm, c.https);
  }
  // A space in the host makes the parse fail.
  EXPECT_FALSE(agent->ParseURL("https://a b"));
}

}  // namespace
}  // namespace zelvo::winagent
