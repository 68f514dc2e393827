/*
 * Keeps the list of trusted Zelvo servers in the agent's configuration file and runs the server
 * subcommand. serverCommand first asks the agent for its status to learn the file path and the
 * current server. list only reads the file, while set, remove and probe run through
 * changeAndReload, which checks the agent's socket peer, applies the change and asks the agent to
 * reload. Each change goes through editConfiguration, which reads the file, edits the
 * Configuration in memory and writes it back. probe compares the certificate an HTTPS probe
 * returns with the one stored for the URL.
 */
#include "zelvo-agent-ctl/servers.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include "lib/base/strings.h"
#include "lib/secsh/crypto/crypto.h"
#include "lib/secsh/pkix_name.h"
#include "lib/utils/httpsprobe/httpsprobe.h"
#include "zelvo-agent-ctl/commands.h"
#include "zelvo-agent-ctl/render.h"
#include "zelvo-agent-util/config.h"
#include "zelvo-agent-util/pem.h"

namespace zelvo::ctl {
namespace {

using secsh::crypto::X509Certificate;
using util::Configuration;
using util::TrustedServerConfiguration;

// A missing file is a configuration without trusted servers. The file stays
// held, so a change is written into the folder that was read.
Result<util::ConfigFile> readConfiguration(const std::string& path) {
  auto file = util::ConfigFile::Open(path);
  if (!file) return Fail(Format("Failed to read configuration file '%s': %v", path, file.error()));
  return file;
}

// Reads the file, applies `change` and writes the result into the folder
// that was read; the other fields are written back as they were read.
Status editConfiguration(const std::string& path, const std::function<Status(Configuration&)>& change) {
  auto file = readConfiguration(path);
  if (!file) return Fail(file.error());
  Configuration config = file->Config();
  // If change fails, nothing is written and its error is passed on unwrapped.
  if (auto st = change(config); !st) return st;
  if (auto st = file->Write(config); !st) {
    return Fail(Format("Failed to write configuration file '%s': %v", path, st.error()));
  }
  return {};
}

std::vector<TrustedServerConfiguration>& serversOf(Configuration& config) {
  // Creates an empty list when the file had none, so the edits can insert.
  if (!config.TrustedServers) config.TrustedServers.emplace();
  return *config.TrustedServers;
}

// Exact string match on the URL; the first match wins, and null comes back when there is no list.
const TrustedServerConfiguration* findServer(const Configuration& config, const std::string& url) {
  if (!config.TrustedServers) return nullptr;
  for (const auto& s : *config.TrustedServers) {
    if (s.URL == url) return &s;
  }
  return nullptr;
}

Status showMismatch(Console& console, const std::string& url, const std::optional<X509Certificate>& probed,
                    const std::optional<X509Certificate>& pinned) {
  // Flushes pending output before writing to the error stream.
  console.Flush();
  console.Err("Zelvo server '%s' TLS certificate does not match trusted certificate\n", url);
  console.Out("Server TLS certificate:\n");
  showCertificateInfo(console, probed);
  console.Out("\n");
  console.Out("Trusted certificate:\n");
  showCertificateInfo(console, pinned);
  console.Out("\n");
  // Always fails, so the caller can return it directly.
  return Fail("Aborting");
}

// Y or N, asked again for any other answer.
Result<bool> confirmAdd(Console& console) {
  // Answers are trimmed and compared ignoring ASCII case; "yes" or an empty line asks again, and
  // only a read failure ends the loop otherwise.
  for (;;) {
    console.Out("Would you like to add this server to trusted servers? Y/N: ");
    console.Flush();
    auto line = ReadLine(console.in);
    if (!line) return Fail("Failed to read user response");
    const std::string_view answer = TrimSpace(*line);
    if (EqualFoldAscii(answer, "N")) return false;
    if (EqualFoldAscii(answer, "Y")) return true;
  }
}

// The probed certificate: none when the system's anchors verified it.
Result<std::optional<X509Certificate>> probedCertificate(Console& console, const std::string& url) {
  // Flushed first because the probe writes to the console's output stream.
  console.Flush();
  httpsprobe::HttpsProbeOptions options;
  options.out = console.out;
  httpsprobe::HttpsProbe probe = httpsprobe::NewHttpsProbe(options);
  if (auto st = probe.Probe(url); !st) return Fail(Format("Failed to probe Zelvo server '%s': %v", url, st.error()));
  if (probe.Status == httpsprobe::HttpsProbeStatus::kOK) return std::optional<X509Certificate>();
  // Only an unknown issuer yields a certificate to pin; any other failed status ends the probe.
  if (probe.Status != httpsprobe::HttpsProbeStatus::kUnknownCA) {
    return Fail(Format("Failed to probe Zelvo server '%s' certificate", url));
  }
  auto cert = secsh::crypto::ParseX509Certificate(probe.Certificate);
  if (!cert) return Fail(Format("Failed to parse Zelvo server TLS certificate: %v", cert.error()));
  return std::optional<X509Certificate>(std::move(*cert));
}

}  // namespace

Status listServers(Console& console, const agentStatus& status) {
  auto file = readConfiguration(status.configFileName);
  if (!file) return Fail(file.error());
  const Configuration& config = file->Config();
  if (!config.TrustedServers || config.TrustedServers->empty()) {
    console.Out("No trusted Zelvo servers\n");
    return {};
  }
  console.Out("Trusted Zelvo servers:\n");
  for (const auto& s : *config.TrustedServers) {
    // The agent's current server is starred and shown bold green with ANSI escapes.
    if (s.URL == status.server) {
      console.Out("* \33[1;32m%s\33[0m\n", s.URL);
    } else {
      console.Out("  %s\n", s.URL);
    }
  }
  return {};
}

Status probeServer(Console& console, const std::string& configFile, const std::string& given) {
  auto file = readConfiguration(configFile);
  if (!file) return Fail(file.error());
  std::string url = given;
  while (!url.empty() && url.back() == '/') url.pop_back();

  auto probed = probedCertificate(console, url);
  if (!probed) return Fail(probed.error());

  // A known URL must present what was stored: its pinned certificate, or none when it was stored
  // with an empty TlsCert.
  if (const TrustedServerConfiguration* known = findServer(file->Config(), url)) {
    std::optional<X509Certificate> pinned;
    if (!known->TlsCert.empty()) {
      auto decoded = util::DecodePEMCertificate(known->TlsCert);
      if (!decoded) return Fail(Format("Failed to decode stored Zelvo server '%s' TLS certificate", known->URL));
      pinned = std::move(*decoded);
    }
    // Equal when both DER encodings match or when neither side has a certificate; a pinned server
    // that now verifies against system anchors, or the reverse, is a mismatch.
    const bool same =
        (probed->has_value() && pinned && (*probed)->der == pinned->der) || (!probed->has_value() && !pinned);
    if (!same) return showMismatch(console, url, *probed, pinned);
    console.Out("Zelvo server '%s' TLS certificate has been marked as trusted\n", url);
    // A match then moves the entry to the front of the list.
    return selectServer(configFile, url);
  }

  if (probed->has_value()) {
    console.Out("Zelvo server '%s' certificate is untrusted\n", url);
    console.Out("Server TLS certificate:\n");
    showCertificateInfo(console, *probed);
    console.Out("\n");
  } else {
    console.Out("Zelvo server '%s' uses trusted TLS certificate\n", url);
  }
  auto yes = confirmAdd(console);
  if (!yes) return Fail(yes.error());
  // Declining returns success without writing the file.
  if (!*yes) return {};
  // Stores the probed certificate as PEM, or an empty text when system anchors verified the
  // server.
  return addServer(configFile, url, probed->has_value() ? util::EncodePEMCertificate(**probed) : std::string());
}

Status selectServer(const std::string& configFile, const std::string& url) {
  return editConfiguration(configFile, [&](Configuration& config) -> Status {
    auto& servers = serversOf(config);
    auto it = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.URL == url; });
    if (it == servers.end()) return Fail(Format("Unknown Zelvo server '%s'", url));
    // Moves the entry first and keeps the others in order: selecting c in [a, b, c] gives [c, a,
    // b].
    std::rotate(servers.begin(), it, it + 1);
    return {};
  });
}

Status addServer(const std::string& configFile, const std::string& url, const std::string& pem) {
  return editConfiguration(configFile, [&](Configuration& config) -> Status {
    auto& servers = serversOf(config);
    // No duplicate check here; probeServer calls it only for a URL that findServer did not find.
    servers.insert(servers.begin(), TrustedServerConfiguration{url, pem});
    return {};
  });
}

Status removeServer(const std::string& configFile, const std::string& url) {
  return editConfiguration(configFile, [&](Configuration& config) -> Status {
    auto& servers = serversOf(config);
    auto it = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.URL == url; });
    if (it == servers.end()) return Fail(Format("Unknown Zelvo server '%s'", url));
    // Removes only the first entry with this URL.
    servers.erase(it);
    return {};
  });
}

std::string formatCertificateTime(int64_t epoch_seconds) {
  // Formats in UTC via gmtime_r: 0 gives "1970-01-01 00:00:00 +0000 UTC".
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

std::map<std::string, std::string> computeCertificateFingerPrint(const X509Certificate& cert) {
  // Each byte becomes two uppercase hex digits and a space, so 0x0a gives "0A " and the text ends
  // in a space.
  const auto hex = [](const Bytes& digest) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : digest) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      out.push_back(' ');
    }
    return out;
  };
  // Both digests cover the certificate's DER encoding.
  return {{"SHA1", hex(secsh::crypto::Digest(secsh::crypto::Hash::kSha1, cert.der))},
          {"SHA256", hex(secsh::crypto::Digest(secsh::crypto::Hash::kSha256, cert.der))}};
}

void showCertificateInfo(Console& console, const std::optional<X509Certificate>& cert) {
  if (!cert) {
    console.Out("  no certificate");
    return;
  }
  // The names come from the server unverified; the console escapes them.
  console.Out("  Issuer\t%s\n", secsh::PKIXNameToString(cert->issuer, ", ", "\\"));
  console.Out("  Subject\t%s\n", secsh::PKIXNameToString(cert->subject, ", ", "\\"));
  console.Out("  Serial\t%s\n", cert->serial);
  console.Out("  Not Before\t%s\n", formatCertificateTime(cert->not_before));
  console.Out("  Not After\t%s\n", formatCertificateTime(cert->not_after));
  console.Out("  Fingerprints\n");
  // Both keys exist in the map, so at() cannot throw here.
  const auto prints = computeCertificateFingerPrint(*cert);
  console.Out("    %-8s\t%s\n", "SHA1", prints.at("SHA1"));
  console.Out("    %-8s\t%s\n", "SHA256", prints.at("SHA256"));
}

}  // namespace zelvo::ctl

namespace zelvo::ctl {
namespace {

// Runs a change of the file, then asks the agent to reload it.
int changeAndReload(Invocation& inv, AgentConnection& conn, const std::string& path,
                    const std::function<Status()>& change, const std::string& done) {
  Console& console = inv.console;
  // The agent names the file: make sure it is ours before rewriting it.
  if (auto st = conn.CheckPeerIsOwnerOrRoot(); !st) {
    console.Err("%v\n", st.error());
    return 1;
  }
  // A failed change stops before the reload, so the agent keeps what it had loaded.
  if (auto st = change(); !st) {
    console.Flush();
    console.Err("%v\n", st.error());
    return 1;
  }
  // The file has already been written when this reload fails.
  if (auto st = reloadConfig(conn, path); !st) {
    console.Flush();
    console.Err("Failed to reload agent config: %v\n", st.error());
    return 1;
  }
  // For probe, done is empty, so only the probe's own output appears.
  console.Out("%s", Lines{done});
  return 0;
}

}  // namespace

int serverCommand(Invocation& inv, AgentConnection& conn, const Args& args) {
  Console& console = inv.console;
  // Even list needs the status, for the file path and the server to mark.
  auto status = requestStatus(conn);
  if (!status) {
    console.Err("Failed to request agent status: %v\n", status.error());
    return 1;
  }
  // An agent that sent no file name leaves this empty; the invocation's default file is used
  // instead.
  if (status->configFileName.empty()) status->configFileName = inv.defaultConfigFile;
  const std::string path = status->configFileName;
  const SubCommand sub = splitSubCommand(args);
  if (sub.word == "list") {
    if (auto st = listServers(console, *status); !st) {
      console.Err("%v\n", st.error());
      return 1;
    }
    return 0;
  }
  // Any word but list, set, probe or remove goes to unknownCommand.
  if (sub.word != "set" && sub.word != "probe" && sub.word != "remove") return unknownCommand(inv);
  // Exactly one argument is required; too many also reports a missing url.
  if (sub.args.size() != 1) {
    console.Err("Missing url\n");
    return 1;
  }
  const std::string url = sub.args[0];
  if (sub.word == "set") {
    return changeAndReload(
        inv, conn, path, [&] { return selectServer(path, url); }, Format("Selected server '%s'\n", url));
  }
  if (sub.word == "remove") {
    return changeAndReload(
        inv, conn, path, [&] { return removeServer(path, url); }, Format("Removed server '%s'\n", url));
  }
  // Only probe checks the scheme; set and remove match whatever text the list stores.
  if (!url.starts_with("https://")) {
    console.Err("Invalid url '%s'\n", url);
    return 1;
  }
  return changeAndReload(
      inv, conn, path, [&] { return probeServer(console, path, url); }, "");
}

}  // namespace zelvo::ctl
