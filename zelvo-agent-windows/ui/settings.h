#pragma once
// The settings dialog's decisions: the values it loads from the settings key,
// the status line, the probe of a typed text and OK's save sequence. The
// dialog supplies the view; the agent supplies the probe, the URL parser, the
// client rebuild and the error box.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "zelvo-agent-windows/registry/registry.h"

namespace zelvo::winagent::ui {

inline constexpr int kProbeStatusError = 5;

// The dialog's probe: its status (0 to 5), the first certificate the server
// presented, and the URL it last probed.
struct ProbeState {
  int Status = 0;
  std::optional<std::vector<uint8_t>> Certificate;
  std::string EndpointURL;
};

struct ParsedURL {
  std::string scheme;     // folded to lower case
  std::string httpsForm;  // the URL's normal text form with the scheme https
};

// What the agent provides to the dialog. Every call is on the window thread.
class SettingsAgent {
 public:
  virtual ~SettingsAgent() = default;
  // Resets `probe` and probes `url` into it (bounded by the probe's time-outs).
  virtual Status Probe(std::string_view url, ProbeState& probe) = 0;
  virtual Result<ParsedURL> ParseURL(std::string_view text) = 0;
  // Rebuilds the server clients for the endpoint, which ends the login.
  virtual Status SetAPIEndpoint(std::string_view endpoint, const std::optional<std::vector<uint8_t>>& certificate) = 0;
  // The error box.
  virtual void ShowError(std::string_view text) = 0;
};

// What the dialog's window does for the sequence.
class SettingsView {
 public:
  virtual ~SettingsView() = default;
  // Shows the running probe's line with View hidden, painted at once.
  virtual void ShowProbing() = 0;
  // Applies updateView to the window and repaints it.
  virtual void Refresh() = 0;
};

// The endpoint text the dialog opens with and its probe, from the settings
// key; what cannot be read stays empty, 0 and none.
ProbeState loadSettings(RegistryKey& key, std::string& apiEndpoint);

// The status line for the probe's status (unchanged for a value outside the
// table); drops the certificate for statuses 0 and 1. True when View shows.
bool updateView(ProbeState& probe, std::string& statusLine);

// The URL that a typed text names: the text, or "https://" and the text when
// it has no scheme. The dialog probes and saves this form.
std::string endpointURL(std::string_view text);

// One probe of the typed text; on failure the box, the probe's URL cleared
// and "API endpoint test failed".
Status probeApiEndpoint(std::string_view text, ProbeState& probe, SettingsAgent& agent, SettingsView& view);

// Test: probes a non-empty trimmed text and refreshes the view.
void settingsTest(std::string_view field, ProbeState& probe, SettingsAgent& agent, SettingsView& view);

// OK's steps; true when the dialog is done. Each failing step shows its box
// and keeps the dialog open with the earlier writes kept.
bool settingsOK(std::string_view field, ProbeState& probe, RegistryKey& key, SettingsAgent& agent, SettingsView& view);

}  // namespace zelvo::winagent::ui
