/*
 * Serves the settings dialog's requests on the tray agent. Each call makes a new probe from the
 * stored options, the URL parse reports the typed scheme alongside an https form, and an endpoint
 * change is handed to the tray.
 */
#include "zelvo-agent-windows/flows/settings-agent.h"

#include "lib/utils/http/http.h"

namespace zelvo::winagent {

ProbeSettingsAgent::ProbeSettingsAgent(TrayAgent& tray, std::function<void(std::string_view)> showError,
                                       httpsprobe::HttpsProbeOptions options)
    : tray_(tray), showError_(std::move(showError)), options_(std::move(options)) {}

Status ProbeSettingsAgent::Probe(std::string_view url, ui::ProbeState& probe) {
  httpsprobe::HttpsProbe p = httpsprobe::NewHttpsProbe(options_);
  auto st = p.Probe(url);
  // The status, certificate and endpoint are stored even when the probe fails, and that failure is
  // still returned.
  probe.Status = static_cast<int>(p.Status);
  // The certificate is reset first, so an earlier probe's certificate never remains when this
  // probe got none.
  probe.Certificate.reset();
  if (!p.Certificate.empty()) probe.Certificate = std::move(p.Certificate);
  probe.EndpointURL = std::move(p.EndpointURL);
  return st;
}

Result<ui::ParsedURL> ProbeSettingsAgent::ParseURL(std::string_view text) {
  auto url = http::ParseUrl(text);
  if (!url) return Fail(url.error());
  ui::ParsedURL parsed{url->scheme, ""};
  // The typed scheme is saved before it is replaced, so the dialog can tell an http entry from an
  // https one.
  url->scheme = "https";
  parsed.httpsForm = url->String();
  return parsed;
}

Status ProbeSettingsAgent::SetAPIEndpoint(std::string_view endpoint,
                                          const std::optional<std::vector<uint8_t>>& certificate) {
  return tray_.setAPIEndpoint(endpoint, certificate);
}

}  // namespace zelvo::winagent
