#pragma once
// The agent configuration file: the gateway signer credentials and the
// servers the user trusts, each with the TLS certificate the user accepted.
//
// The file is read whole and rewritten whole; each call opens and closes it
// by itself and takes no lock. A rewrite goes through a temporary file in the
// same directory that is renamed over the old one, so a reader sees either
// the old file or the new one, and a failed write leaves the old file whole.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/json/json.h"

namespace zelvo::util {

struct TrustedServerConfiguration {
  std::string URL;      // the server's key: compared as exact text
  std::string TlsCert;  // PEM of the accepted certificate; empty when the system's anchors verify it

  bool operator==(const TrustedServerConfiguration&) const = default;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("url", s.URL, json::kOmitEmpty);
    v("tls_cert", s.TlsCert, json::kOmitEmpty);
  }
};

struct Configuration {
  std::string Id;      // signer ID
  std::string Secret;  // signer secret, standard base64; never part of String()
  // Entry 0 is the selected server. No list is written as null, an empty one as [].
  std::optional<std::vector<TrustedServerConfiguration>> TrustedServers;

  bool operator==(const Configuration&) const = default;

  // "id: '<id>' trusted_servers: '[{url cert} ...]'", without the secret.
  std::string String() const;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("id", s.Id);
    v("secret", s.Secret);
    v("trusted_servers", s.TrustedServers);
  }
};

// The cause of the error of opening a file that does not exist, text
// "no such file or directory"; test with err.Is(ErrNotExist()).
const Error& ErrNotExist();

// The default file under a home directory: "<home>/.zelvo/agent.json".
std::string DefaultConfigFile(std::string_view home);

// Reads the first JSON value of the file; keys match without regard to case,
// unknown keys are dropped. An empty file fails with ErrEOF(), a value cut off
// by the end of the file with ErrUnexpectedEOF(); a missing file with an
// error that Is(ErrNotExist()).
Result<Configuration> ReadConfig(std::string_view path);

// Writes the configuration in the indented form with one line feed after it,
// making the directory (0755) when missing. A symbolic link is followed to its
// target; an existing file keeps its mode (and owner where permitted), a new
// one gets 0600. An existing file that the caller may not read and write is
// refused with the open error.
Status WriteConfig(std::string_view path, const Configuration& config);

}  // namespace zelvo::util
