/*
 * Drives the settings dialog's functions with a fake agent, a fake view and a fake registry. Each
 * test checks the exact list of view and agent calls and the values left in the settings key. The
 * agent answers probes from a URL table and logs every call, and the view logs into the same list,
 * so the two interleave in order. The tests cover loading, what OK saves for various typed texts,
 * skipping the probe for unchanged text, and each failure path.
 */
#include "zelvo-agent-windows/ui/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "lib/base/strings.h"
#include "zelvo-agent-windows/registry/fake-registry.h"
#include "zelvo-agent-windows/ui/dialog-text.h"

namespace zelvo::winagent::ui {
namespace {

using ::testing::ElementsAre;

// Probes from a table of URL -> (status, certificate); records every call.
struct FakeAgent final : SettingsAgent {
  // `fails` makes Probe return an error after it has still filled in the probe.
  struct Outcome {
    int status;
    std::optional<std::vector<uint8_t>> cert;
    bool fails = false;
  };
  std::map<std::string, Outcome> servers;
  std::vector<std::string> calls;
  bool fail_set = false;

  Status Probe(std::string_view url, ProbeState& probe) override {
    calls.push_back("probe " + std::string(url));
    // Resetting first keeps an earlier probe's certificate or URL from carrying over.
    probe = ProbeState{};
    auto it = servers.find(std::string(url));
    // An unknown URL gives status 5 with no certificate and no error, the path that
    // "silent.example" takes.
    Outcome o = it == servers.end() ? Outcome{5, std::nullopt} : it->second;
    probe.Status = o.status;
    probe.Certificate = o.cert;
    probe.EndpointURL = std::string(url);
    if (o.fails) return Fail("bad port");
    return {};
  }
  // The parser folds the scheme; a text with a blank does not parse.
  Result<ParsedURL> ParseURL(std::string_view text) override {
    // A blank anywhere fails, quoting the text the way the expected box shows it.
    if (text.find(' ') != std::string_view::npos) return Fail("parse \"" + std::string(text) + "\": invalid character");
    auto at = text.find("://");
    return ParsedURL{ToLowerAscii(text.substr(0, at)), "https" + std::string(text.substr(at))};
  }
  Status SetAPIEndpoint(std::string_view endpoint, const std::optional<std::vector<uint8_t>>& cert) override {
    // The " +cert" suffix marks calls that pass a certificate.
    calls.push_back("set " + std::string(endpoint) + (cert ? " +cert" : ""));
    if (fail_set) return Fail("no such host");
    return {};
  }
  void ShowError(std::string_view text) override { calls.push_back("box " + std::string(text)); }
};

struct FakeView final : SettingsView {
  // Refers to the agent's list, so view and agent calls land in one sequence.
  std::vector<std::string>& calls;
  explicit FakeView(std::vector<std::string>& c) : calls(c) {}
  void ShowProbing() override { calls.push_back("probing"); }
  void Refresh() override { calls.push_back("refresh"); }
};

const std::vector<uint8_t> kCert = {0x30, 0x03, 0x02, 0x01, 0x01};

class SettingsTest : public ::testing::Test {
 protected:
  fakes::FakeRegistry reg;
  // A reference into the fake registry's settings key, so assigning here changes what `key` reads.
  fakes::Values& values = reg.keys[std::string(kSettingsKey)];
  std::unique_ptr<RegistryKey> key = reg.KeyAt(kSettingsKey);
  FakeAgent agent;
  FakeView view{agent.calls};
  std::string opened;
  ProbeState open() { return loadSettings(*key, opened); }
  std::string saved(std::string_view name) {
    auto v = values.find(name);
    // Missing and non-string values both show as "(none)".
    return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "(none)";
  }
};

TEST_F(SettingsTest, LoadsAndShowsTheStoredState) {
  ProbeState empty = open();
  std::string line = "old";
  EXPECT_EQ(opened, "");
  // With an empty key the status is 0, which replaces "old" with "", and there is no certificate,
  // so the result is false.
  EXPECT_FALSE(updateView(empty, line));
  EXPECT_EQ(line, "");

  values = {{"CaApiEndpoint", std::string("https://a.example")},
            {"CaApiProbeStatus", uint32_t{2}},
            {"CaApiCertificate", kCert}};
  ProbeState p = open();
  EXPECT_EQ(opened, "https://a.example");
  EXPECT_EQ(p.EndpointURL, "https://a.example");
  // Status 2 keeps the stored certificate, so View would show.
  EXPECT_TRUE(updateView(p, line));
  EXPECT_EQ(line, "HTTPS with untrusted certificate");
  // Moving to status 1 makes the next updateView drop the certificate.
  p.Status = 1;
  EXPECT_FALSE(updateView(p, line));
  EXPECT_FALSE(p.Certificate);

  values = {{"CaApiEndpoint", uint32_t{1}}, {"CaApiProbeStatus", std::string("2")}};  // wrong types count as missing
  ProbeState wrong = open();
  EXPECT_EQ(opened, "");
  EXPECT_EQ(wrong.Status, 0);
}

TEST_F(SettingsTest, OkSavesWhatTheProbeFound) {
  // The :8443 server reports status 1 with a certificate; settingsOK never runs updateView, so
  // that certificate is still saved and passed with "+cert".
  agent.servers = {{"https://zelvo.example", {2, kCert}},
                   {"https://zelvo.example:8443", {1, kCert}},
                   {"http://zelvo.example:8080/x", {1, std::nullopt}},
                   {"HTTPS://Zelvo.example/", {4, kCert}},
                   {"https://zelvo", {4, std::nullopt}}};
  struct Case {
    const char* typed;
    const char* saved;
    std::vector<std::string> calls;
  } cases[] = {
      {" zelvo.example ",
       "https://zelvo.example",
       {"probing", "probe https://zelvo.example", "set https://zelvo.example +cert"}},
      {"zelvo.example:8443",
       "https://zelvo.example:8443",
       {"probing", "probe https://zelvo.example:8443", "set https://zelvo.example:8443 +cert"}},
      {"http://zelvo.example:8080/x",
       "http://zelvo.example:8080/x",
       {"probing", "probe http://zelvo.example:8080/x", "set http://zelvo.example:8080/x"}},
      {"HTTPS://Zelvo.example/",
       "https://Zelvo.example/",
       {"probing", "probe HTTPS://Zelvo.example/", "set https://Zelvo.example/ +cert"}},
      {"zelvo", "zelvo", {"probing", "probe https://zelvo", "set zelvo"}},
  };
  // Each case starts from an empty key and log, so open gives an empty EndpointURL and every OK
  // probes first.
  for (const auto& c : cases) {
    values.clear();
    agent.calls.clear();
    ProbeState p = open();
    EXPECT_TRUE(settingsOK(c.typed, p, *key, agent, view)) << c.typed;
    EXPECT_EQ(saved("CaApiEndpoint"), c.saved);
    EXPECT_EQ(agent.calls, c.calls) << c.typed;
    // The stored status is whatever the table gives for the trimmed, scheme-completed text, e.g. 1
    // for "zelvo.example:8443"; 99 would mean it was never written.
    EXPECT_EQ(values.get<uint32_t>("CaApiProbeStatus").value_or(99),
              static_cast<uint32_t>(agent.servers[endpointURL(TrimSpace(c.typed))].status));
    // The certificate value exists exactly when the probe kept one, and is deleted otherwise.
    EXPECT_EQ(values.find("CaApiCertificate") != nullptr, p.Certificate.has_value()) << c.typed;
  }
}

TEST_F(SettingsTest, UnchangedTextIsSavedWithoutAProbe) {
  values = {{"CaApiEndpoint", std::string("https://a.example")},
            {"CaApiProbeStatus", uint32_t{1}},
            {"CaApiCertificate", kCert}};
  ProbeState p = open();
  std::string line;
  updateView(p, line);  // the dialog's first view drops the certificate of an OK status
  // The typed text equals the stored EndpointURL, so nothing is probed or shown; the dropped
  // certificate makes OK delete the stored one.
  EXPECT_TRUE(settingsOK("https://a.example", p, *key, agent, view));
  EXPECT_THAT(agent.calls, ElementsAre("set https://a.example"));
  EXPECT_EQ(values.find("CaApiCertificate"), nullptr);

  values = {{"CaApiEndpoint", std::string("zelvo")}};
  agent.calls.clear();
  p = open();
  // "zelvo" equals the stored text, so it skips the probe and, being "zelvo", is saved bare.
  EXPECT_TRUE(settingsOK("zelvo", p, *key, agent, view));
  EXPECT_THAT(agent.calls, ElementsAre("set zelvo"));

  // After Test of a bare host, OK on the same text uses that probe.
  agent.servers = {{"https://b.example", {2, kCert}}};
  agent.calls.clear();
  p = open();
  settingsTest("b.example", p, agent, view);
  EXPECT_TRUE(settingsOK("b.example", p, *key, agent, view));
  EXPECT_THAT(agent.calls, ElementsAre("probing", "probe https://b.example", "refresh", "set https://b.example +cert"));
}

TEST_F(SettingsTest, FailuresKeepTheDialogOpen) {
  agent.servers = {{"https://bad:port", {5, std::nullopt, true}}, {"https://ok.example", {2, kCert}}};
  ProbeState p = open();
  // A blank text stops before any probe, box or refresh.
  EXPECT_FALSE(settingsOK("  ", p, *key, agent, view));
  EXPECT_TRUE(agent.calls.empty());

  EXPECT_FALSE(settingsOK("bad:port", p, *key, agent, view));
  // The two failures differ only in the box: the probe's error text appears only when Probe itself
  // failed.
  EXPECT_FALSE(settingsOK("silent.example", p, *key, agent, view));  // status 5 without an error
  EXPECT_THAT(agent.calls,
              ElementsAre("probing", "probe https://bad:port", "box API endpoint test failed: bad port", "refresh",
                          "probing", "probe https://silent.example", "box API endpoint test failed", "refresh"));
  // The failed probes leave no URL, so nothing counts as probed.
  EXPECT_EQ(p.EndpointURL, "");
  // No write happens before a probe succeeds.
  EXPECT_TRUE(values.empty());

  agent.servers["https://a b"] = {1, std::nullopt};
  agent.calls.clear();
  // The probe succeeds with status 1, then parsing fails on the blank; this box ends with a
  // newline.
  EXPECT_FALSE(settingsOK("a b", p, *key, agent, view));
  EXPECT_EQ(agent.calls.back(), "box Invalid API endpoint: parse \"https://a b\": invalid character\n");

  struct WriteCase {
    const char* failing;
    const char* box;
    std::vector<std::string> kept;
  } writes[] = {
      {"CaApiEndpoint", "box Failed to save API endpoint: Access is denied. (0x5)\n", {}},
      {"CaApiProbeStatus", "box Failed to save HTTPS probe status: Access is denied. (0x5)\n", {"CaApiEndpoint"}},
      {"CaApiCertificate",
       "box Failed to save API CA certificate: Access is denied. (0x5)\n",
       {"CaApiEndpoint", "CaApiProbeStatus"}},
  };
  // Each case fails one write in turn: the writes before it stay, and the later ones never happen;
  // ok.example has a certificate, so the third write is reached.
  for (const auto& w : writes) {
    values.clear();
    reg.fail_set = {w.failing};
    agent.calls.clear();
    p = open();
    EXPECT_FALSE(settingsOK("ok.example", p, *key, agent, view)) << w.failing;
    EXPECT_EQ(agent.calls.back(), w.box);
    std::vector<std::string> names;
    for (const auto& [n, v] : values) names.push_back(n);
    EXPECT_EQ(names, w.kept) << w.failing;
  }

  values.clear();
  reg.fail_set.clear();
  agent.calls.clear();
  agent.fail_set = true;
  p = open();
  EXPECT_TRUE(settingsOK("ok.example", p, *key, agent, view));  // the dialog closes all the same
  EXPECT_EQ(agent.calls.back(), "box Failed to set API endpoint: no such host");
  // The endpoint was saved before the rebuild failed, so it stays.
  EXPECT_EQ(saved("CaApiEndpoint"), "https://ok.example");
}

}  // namespace
}  // namespace zelvo::winagent::ui
