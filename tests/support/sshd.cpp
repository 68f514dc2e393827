/*
 * Writes an sshd configuration into a test directory, runs sshd as a Daemon and waits for its TCP
 * port to accept; the log file is read back to explain failures.
 */
#include "tests/support/sshd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/files.h"

namespace zelvo::testing {

std::string PrivateSshd::Start(const std::string& dir, int port, const std::vector<std::string>& extra) {
  dir_ = dir;
  port_ = port;
  // mkdir's result is ignored, so an existing directory is fine.
  if (geteuid() == 0) mkdir("/run/sshd", 0755);  // privilege separation directory of a root sshd
  // A second start in the same directory keeps the host key it made first.
  if (access(HostKey().c_str(), F_OK) != 0) {
    // An empty passphrase; ssh-keygen writes host_key and host_key.pub.
    RunResult hk = RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", HostKey()});
    if (hk.exit_code != 0) return "host key: " + hk.err;
  }
  std::string cfg = "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + HostKey() + "\nPidFile " +
                    dir + "/sshd.pid\nAuthorizedKeysFile " + dir + "/authorized_keys\n" +
                    "PermitRootLogin yes\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n";
  // `extra` lines come after the fixed ones.
  for (const std::string& line : extra) cfg += line + "\n";
  WriteFile(dir + "/sshd_config", cfg);
  // -D keeps sshd in the foreground so its PID is the Daemon's to stop, and -e sends its log to
  // standard error, which is appended to sshd.log.
  if (auto st = daemon_.Start({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"}, dir + "/sshd.log"); !st) {
    return st.error().Message();
  }
  if (!WaitForPort(port, std::chrono::seconds(10))) return "sshd did not start: " + Log();
  return "";
}

std::string PrivateSshd::Log() const { return ReadFile(dir_ + "/sshd.log"); }

// An empty $USER counts as unset.
std::string TestUserName() {
  const char* u = std::getenv("USER");
  if (u && *u) return u;
  return geteuid() == 0 ? "root" : "nobody";
}

}  // namespace zelvo::testing
