#include "zelvo-agent-util/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "lib/base/format.h"
#include "lib/utils/posix/io.h"

namespace zelvo::util {

namespace {

// A limit on symbolic links followed, as the kernel has.
constexpr int kMaxSymlinks = 40;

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

Error readRefused(const std::string& path, std::string reason) {
  return Error(Format("read %s", path), Error(std::move(reason)));
}

// The open file's refusal: only a regular file of sane size is read.
std::optional<Error> refusal(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return osError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return readRefused(path, "not a regular file");
  if (st.st_size > kMaxConfigSize) return readRefused(path, "file larger than 1 MiB");
  return std::nullopt;
}

Result<std::string> readFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(osError("open", path, errno));
  if (auto refused = refusal(fd, path)) {
    ::close(fd);
    return Fail(*refused);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = osError("read", path, errno);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > static_cast<size_t>(kMaxConfigSize)) {  // it grew while being read
      ::close(fd);
      return Fail(readRefused(path, "file larger than 1 MiB"));
    }
  }
  ::close(fd);
  return data;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes `dir` and its missing parents; an existing directory is no error.
Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(osError("mkdir", dir, ENOTDIR));
  }
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto ok = mkdirAll(dir.substr(0, slash), mode); !ok) return ok;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(osError("mkdir", dir, err));
  }
  return {};
}

// The file that `path` finally names once symbolic links are followed; it
// need not exist.
Result<std::string> resolveLinks(std::string path) {
  for (int hops = 0; hops < kMaxSymlinks; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return Fail(osError("lstat", path, errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(osError("readlink", path, errno));
    if (static_cast<size_t>(n) >= target.size()) return Fail(osError("readlink", path, ENAMETOOLONG));
    target.resize(static_cast<size_t>(n));
    path = target.front() == '/' ? target : dirOf(path) + "/" + target;
  }
  return Fail(osError("open", path, ELOOP));
}

}  // namespace

const Error& ErrNotExist() {
  static const Error err("no such file or directory");
  return err;
}

std::string DefaultConfigFile(std::string_view home) { return Format("%s/.zelvo/agent.json", home); }

std::string Configuration::String() const {
  std::string servers = "[";
  if (TrustedServers) {
    for (size_t i = 0; i < TrustedServers->size(); ++i) {
      const TrustedServerConfiguration& s = (*TrustedServers)[i];
      if (i > 0) servers.push_back(' ');
      servers += "{" + s.URL + " " + s.TlsCert + "}";
    }
  }
  servers.push_back(']');
  return Format("id: '%s' trusted_servers: '%s'", Id, servers);
}

Result<Configuration> ReadConfig(std::string_view path) {
  auto data = readFile(std::string(path));
  if (!data) return Fail(data.error());
  auto text = firstValue(*data);
  if (!text) return Fail(text.error());
  auto value = json::Parse(*text);
  if (!value) return Fail(value.error());
  Configuration config;
  if (auto ok = json::DecodeValue(*value, config); !ok) return Fail(ok.error());
  return config;
}

Status WriteConfig(std::string_view path_text, const Configuration& config) {
  const std::string path(path_text);
  auto text = json::Encode(config, json::kIndent);
  if (!text) return Fail(text.error());
  text->push_back('\n');

  if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto ok = mkdirAll(path.substr(0, slash), 0755); !ok) return ok;
  }
  auto target = resolveLinks(path);
  if (!target) return Fail(target.error());

  mode_t mode = 0600;
  struct stat old {};
  const bool exists = ::stat(target->c_str(), &old) == 0;
  if (exists) mode = old.st_mode & 07777;
  // A file the writer may not change stays as it is, although the rename
  // below would only need the directory's permission.
  if (exists && ::faccessat(AT_FDCWD, target->c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    return Fail(osError("open", path, errno));
  }

  const std::string dir = dirOf(*target);
  const std::string base = target->substr(target->rfind('/') == std::string::npos ? 0 : target->rfind('/') + 1);
  posix::Replacement how{dir + "/." + base + ".tmpXXXXXX", mode};
  if (exists) {
    // Only a privileged writer can hand the file back; others keep it as theirs.
    how.uid = old.st_uid;
    how.gid = old.st_gid;
  }
  // The messages name the file the caller gave, not the temporary one.
  if (auto replaced = posix::ReplaceFile(*target, *text, std::move(how)); !replaced) {
    return Fail(osError(replaced.error().op, path, replaced.error().err));
  }
  return {};
}

}  // namespace zelvo::util
