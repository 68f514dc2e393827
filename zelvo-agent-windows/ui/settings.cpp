/*
 * Implements the settings dialog's logic against the settings key, the agent (probe, URL parser,
 * client rebuild, error box) and the view. loadSettings seeds a ProbeState whose EndpointURL is
 * the stored text, so OK on unchanged text skips the probe. Test and OK share probeApiEndpoint,
 * which empties the probe's URL on failure so that the next OK probes again. settingsOK writes
 * endpoint, status and certificate in that order and stops at the first write that fails.
 */
#include "zelvo-agent-windows/ui/settings.h"

#include "lib/base/format.h"
#include "zelvo-agent-windows/ui/dialog-text.h"

namespace zelvo::winagent::ui {

ProbeState loadSettings(RegistryKey& key, std::string& apiEndpoint) {
  ProbeState probe;
  auto endpoint = key.GetString("", kValueEndpoint);
  // A missing or mistyped endpoint reads as empty; this also leaves EndpointURL empty, so no text
  // counts as already probed.
  apiEndpoint = endpoint ? *endpoint : "";
  auto status = key.GetDWord(kValueProbeStatus);
  // An unreadable status falls back to 0, whose table entry is the empty line.
  probe.Status = status ? static_cast<int>(*status) : 0;
  if (auto cert = key.GetBinary(kValueCertificate)) probe.Certificate = std::move(*cert);
  probe.EndpointURL = apiEndpoint;
  return probe;
}

bool updateView(ProbeState& probe, std::string& statusLine) {
  // A status outside the table leaves the line untouched, while status 0 clears it to "".
  if (auto text = probeStatusText(probe.Status)) statusLine = *text;
  if (!probeKeepsCertificate(probe.Status)) probe.Certificate.reset();
  return probe.Certificate.has_value();
}

std::string endpointURL(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return std::string(text);
  return "https://" + std::string(text);
}

Status probeApiEndpoint(std::string_view text, ProbeState& probe, SettingsAgent& agent, SettingsView& view) {
  view.ShowProbing();
  auto probed = agent.Probe(endpointURL(text), probe);
  // A probe that succeeds but reports status 5 still fails; in that case the box carries no error
  // detail.
  if (probed && probe.Status != kProbeStatusError) return {};
  agent.ShowError(probed ? std::string("API endpoint test failed")
                         : Format("API endpoint test failed: %v", probed.error()));
  // An empty URL makes probedAlready false, so a later OK probes the text again.
  probe.EndpointURL.clear();
  return Fail("API endpoint test failed");
}

void settingsTest(std::string_view field, ProbeState& probe, SettingsAgent& agent, SettingsView& view) {
  const std::string text(TrimSpace(field));
  // A blank field does nothing at all, not even a refresh.
  if (text.empty()) return;
  (void)probeApiEndpoint(text, probe, agent, view);
  view.Refresh();
}

namespace {

// The text as the probe last saw it: typed as it was opened, or in the URL
// form that the probe resolved.
bool probedAlready(std::string_view text, const ProbeState& probe) {
  return !probe.EndpointURL.empty() && (text == probe.EndpointURL || endpointURL(text) == probe.EndpointURL);
}

}  // namespace

bool settingsOK(std::string_view field, ProbeState& probe, RegistryKey& key, SettingsAgent& agent, SettingsView& view) {
  const std::string text(TrimSpace(field));
  if (text.empty()) return false;
  // A fresh probe's certificate is not filtered here, because updateView is never applied, so a
  // status-1 probe's certificate is saved too; the refresh happens only on failure.
  if (!probedAlready(text, probe) && !probeApiEndpoint(text, probe, agent, view)) {
    view.Refresh();
    return false;
  }
  auto url = agent.ParseURL(endpointURL(text));
  if (!url) {
    agent.ShowError(Format("Invalid API endpoint: %v\n", url.error()));
    return false;
  }
  const std::string save = (text == "zelvo" || url->scheme == "http") ? text : url->httpsForm;
  if (auto st = key.SetString(kValueEndpoint, save); !st) {
    agent.ShowError(Format("Failed to save API endpoint: %v\n", st.error()));
    return false;
  }
  if (auto st = key.SetDWord(kValueProbeStatus, static_cast<uint32_t>(probe.Status)); !st) {
    agent.ShowError(Format("Failed to save HTTPS probe status: %v\n", st.error()));
    return false;
  }
  if (probe.Certificate) {
    if (auto st = key.SetBinary(kValueCertificate, *probe.Certificate); !st) {
      agent.ShowError(Format("Failed to save API CA certificate: %v\n", st.error()));
      return false;
    }
  } else {
    (void)key.DeleteValue(kValueCertificate);
  }
  // A failed rebuild only shows the box: the values are already written and true is still
  // returned, so the dialog closes.
  if (auto st = agent.SetAPIEndpoint(save, probe.Certificate); !st) {
    agent.ShowError(Format("Failed to set API endpoint: %s", st.error().Message()));
  }
  return true;
}

}  // namespace zelvo::winagent::ui
