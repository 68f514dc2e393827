#include "zelvo-agent-util/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/utils/posix/files.h"
#include "lib/utils/posix/io.h"

namespace zelvo::util {

namespace {

// "op path: reason", the reason in lower case as the other messages are.
Error osError(std::string_view op, std::string_view path, int err) {
  if (err == ENOENT) return Error(Format("%s %s", op, path), ErrNotExist());
  return Error(Format("%s %s", op, path), Error(posix::ErrnoText(err)));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool endsToken(char c) {
  return isBlank(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

// The text of the first JSON value, which the parser then checks; the rest of
// the input is not looked at.
Result<std::string_view> firstValue(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && isBlank(text[start])) ++start;
  if (start == text.size()) return Fail(ErrEOF());
  const char c = text[start];
  size_t i = start;
  if (c == '{' || c == '[' || c == '"') {
    size_t depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char d = text[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return text.substr(start, i + 1 - start);
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return text.substr(start, i + 1 - start);
      }
    }
    return Fail(ErrUnexpectedEOF());
  }
  ++i;
  while (i < text.size() && !endsToken(text[i])) ++i;
  const std::string_view token = text.substr(start, i - start);
  // A literal or a sign that the end of the file cuts off is a value cut short.
  if (i == text.size()) {
    if (token == "-") return Fail(ErrUnexpectedEOF());
    for (std::string_view literal : {"null", "true", "false"}) {
      if (token.size() < literal.size() && literal.starts_with(token)) return Fail(ErrUnexpectedEOF());
    }
  }
  return token;
}

// A configuration file is small; anything larger is no configuration.
constexpr off_t kMaxConfigSize = off_t{1} << 20;

Error refused(std::string_view op, const std::string& path, std::string reason) {
  return Error(Format("%s %s", op, path), Error(std::move(reason)));
}

Error walkError(const posix::WalkFailure& f) {
  if (!f.foreignLink.empty()) {
    return refused("open", f.sys.file, Format("symbolic link %s belongs to another user", f.foreignLink));
  }
  return osError(f.sys.op, f.sys.file, f.sys.err);
}

// Folders made for the file are the user's alone, as ~/.ssh is: the file
// names the servers the user trusts.
Result<posix::FolderEntry> walkTo(const std::string& path, bool makeFolders) {
  auto entry = posix::WalkToEntry(path, {makeFolders, 0700});
  if (!entry) {
    if (!entry.error().foreignLink.empty()) entry.error().sys.file = path;
    return Fail(walkError(entry.error()));
  }
  return std::move(*entry);
}

// The entry's text: only a regular file of sane size is read, and with
// `mineOrRoot` only one that the caller or root owns.
Result<std::string> readEntry(const posix::FolderEntry& entry, const std::string& path, bool mineOrRoot = false) {
  auto fd = posix::OpenEntry(entry);
  if (!fd) return Fail(osError("open", path, fd.error()));
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(refused("read", path, "not a regular file"));
  if (mineOrRoot && st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Fail(refused("read", path, "owned by another user"));
  }
  auto data = posix::ReadAll(fd->Get(), path, static_cast<size_t>(kMaxConfigSize));
  if (!data && data.error().err == EFBIG) return Fail(refused("read", path, "file larger than 1 MiB"));
  if (!data) return Fail(osError("read", path, data.error().err));
  return std::move(*data);
}

Result<Configuration> parse(std::string_view data) {
  auto text = firstValue(data);
  if (!text) return Fail(text.error());
  auto value = json::Parse(*text);
  if (!value) return Fail(value.error());
  Configuration config;
  if (auto ok = json::DecodeValue(*value, config); !ok) return Fail(ok.error());
  return config;
}

// Replaces the entry by the configuration. An existing entry must be a
// regular file of the writer that it may read and write, although the
// rename would only need the folder's permission.
Status writeEntry(const posix::FolderEntry& entry, const std::string& path, const Configuration& config) {
  auto text = json::Encode(config, json::kIndent);
  if (!text) return Fail(text.error());
  text->push_back('\n');
  posix::Replacement how{"." + entry.name + ".tmp", 0600};
  if (auto old = posix::OpenEntry(entry); old) {
    struct stat st {};
    if (::fstat(old->Get(), &st) != 0) return Fail(osError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(refused("open", path, "not a regular file"));
    if (::faccessat(entry.folder.Get(), entry.name.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
      return Fail(osError("open", path, errno));
    }
    if (st.st_uid != ::geteuid()) return Fail(refused("open", path, "owned by another user"));
    how.mode = st.st_mode & 07777;
    how.gid = st.st_gid;
  } else if (old.error() != ENOENT) {
    return Fail(osError("open", path, old.error()));
  }
  if (auto replaced = posix::ReplaceEntry(entry, path, *text, how); !replaced) {
    return Fail(osError(replaced.error().op, path, replaced.error().err));
  }
  return {};
}

}  // namespace

const Error& ErrNotExist() {
  static const Error err("no such file or directory");
  return err;
}

std::string DefaultConfigFile(std::string_view home) { return Format("%s/.zelvo/agent.json", home); }

std::string Configuration::String() const {
  std::vector<std::string> servers;
  if (TrustedServers) {
    for (const TrustedServerConfiguration& s : *TrustedServers) servers.push_back("{" + s.URL + " " + s.TlsCert + "}");
  }
  return Format("id: '%s' trusted_servers: '[%s]'", Id, Join(servers, " "));
}

Result<ConfigFile> ConfigFile::Open(std::string_view path_text) {
  ConfigFile file;
  file.path_ = std::string(path_text);
  auto entry = walkTo(file.path_, false);
  if (!entry) {
    if (entry.error().Is(ErrNotExist())) return file;
    return Fail(entry.error());
  }
  auto data = readEntry(*entry, file.path_);
  file.entry_ = std::move(*entry);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return file;
    return Fail(data.error());
  }
  auto config = parse(*data);
  if (!config) return Fail(config.error());
  file.config_ = std::move(*config);
  file.exists_ = true;
  return file;
}

Status ConfigFile::Write(const Configuration& config) const {
  if (!entry_) return WriteConfig(path_, config);
  return writeEntry(*entry_, path_, config);
}

// Another user could have put what the agent trusts into a file of theirs
// on the way, as into a link of theirs: the file must be the caller's or root's.
Result<Configuration> ReadConfig(std::string_view path_text) {
  const std::string path(path_text);
  const auto missing = [&] { return Fail(osError("open", path, ENOENT)); };
  auto entry = walkTo(path, false);
  if (!entry) return entry.error().Is(ErrNotExist()) ? missing() : Fail(entry.error());
  auto data = readEntry(*entry, path, true);
  if (!data) return data.error().Is(ErrNotExist()) ? missing() : Fail(data.error());
  return parse(*data);
}

Status WriteConfig(std::string_view path_text, const Configuration& config) {
  const std::string path(path_text);
  auto entry = walkTo(path, true);
  if (!entry) return Fail(entry.error());
  return writeEntry(*entry, path, config);
}

}  // namespace zelvo::util
