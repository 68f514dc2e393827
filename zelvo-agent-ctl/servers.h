#pragma once
// The trusted servers of the agent configuration file: listing, probing (and
// on confirmation adding), selecting and removing. The file is read whole and
// rewritten whole; the agent only reads it, when asked to reload.

#include <map>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/secsh/crypto/x509.h"
#include "zelvo-agent-ctl/console.h"
#include "zelvo-agent-ctl/requests.h"

namespace zelvo::ctl {

Status listServers(Console& console, const agentStatus& status);
// Probes the URL (trailing "/" removed), shows what it found and asks before
// adding a new server; success also when the user declines.
Status probeServer(Console& console, const std::string& configFile, const std::string& url);
Status selectServer(const std::string& configFile, const std::string& url);
Status addServer(const std::string& configFile, const std::string& url, const std::string& pem);
Status removeServer(const std::string& configFile, const std::string& url);

// The certificate block, or "  no certificate" without a line end.
void showCertificateInfo(Console& console, const std::optional<secsh::crypto::X509Certificate>& cert);
// "SHA1" and "SHA256": each digest byte as two upper-case hex digits and a blank.
std::map<std::string, std::string> computeCertificateFingerPrint(const secsh::crypto::X509Certificate& cert);
// "2026-12-16 06:31:14 +0000 UTC".
std::string formatCertificateTime(int64_t epoch_seconds);

}  // namespace zelvo::ctl
