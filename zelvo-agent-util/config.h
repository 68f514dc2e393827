#pragma once
// The agent configuration file: the gateway signer credentials and the
// servers the user trusts, each with the TLS certificate the user accepted.
//
// The file is read whole and rewritten whole; each call opens and closes it
// by itself and takes no lock. A rewrite goes through a temporary file in the
// same folder that is renamed over the old one, so a reader sees either the
// old file or the new one, and a failed write leaves the old file whole.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/json/json.h"
#include "lib/utils/posix/files.h"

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
// error that Is(ErrNotExist()). Links on the way are followed only when the
// caller or root owns them, and the file is read only when they own it
// ("read <path>: owned by another user").
Result<Configuration> ReadConfig(std::string_view path);

// Writes the configuration in the indented form with one line feed after it,
// making the folders (0700) when missing. Links on the way are followed only
// when the caller or root owns them, and an existing file is replaced only
// when it is a regular file of the caller that the caller may read and write;
// it keeps its mode and group, a new one gets 0600.
Status WriteConfig(std::string_view path, const Configuration& config);

// The file held for one edit: read as ReadConfig reads it, and written as
// WriteConfig writes it into the folder that was read, so the file replaced
// is the one read even when another user renames entries of a folder on the
// way in between. Holds the folder open until it goes.
class ConfigFile {
 public:
  // A missing file (or folder) is no error here: an empty configuration.
  static Result<ConfigFile> Open(std::string_view path);
  bool Exists() const { return exists_; }
  const Configuration& Config() const { return config_; }
  Status Write(const Configuration& config) const;

 private:
  ConfigFile() = default;
  std::string path_;
  std::optional<posix::FolderEntry> entry_;  // none when the folder was missing
  bool exists_ = false;
  Configuration config_;
};

}  // namespace zelvo::util
