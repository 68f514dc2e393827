#pragma once
// What the settings dialog asks of the agent: the HTTPS probe of a typed
// server, the URL parser, the rebuild of the server clients and the error box.

#include <functional>
#include <string_view>

#include "lib/utils/httpsprobe/httpsprobe.h"
#include "zelvo-agent-windows/core/tray-agent.h"
#include "zelvo-agent-windows/ui/settings.h"

namespace zelvo::winagent {

class ProbeSettingsAgent final : public ui::SettingsAgent {
 public:
  // Each probe runs with `options`' time bounds, so a server that accepts and
  // never answers holds the window thread no longer than those.
  ProbeSettingsAgent(TrayAgent& tray, std::function<void(std::string_view)> showError,
                     httpsprobe::HttpsProbeOptions options = {});

  Status Probe(std::string_view url, ui::ProbeState& probe) override;
  Result<ui::ParsedURL> ParseURL(std::string_view text) override;
  Status SetAPIEndpoint(std::string_view endpoint, const std::optional<std::vector<uint8_t>>& certificate) override;
  void ShowError(std::string_view text) override { showError_(text); }

 private:
  TrayAgent& tray_;
  std::function<void(std::string_view)> showError_;
  httpsprobe::HttpsProbeOptions options_;
};

}  // namespace zelvo::winagent
