#pragma once
// A private sshd for tests on 127.0.0.1: an ed25519 host key made by
// ssh-keygen (once per directory) and a configuration in the test's directory that lets in only the
// keys of <dir>/authorized_keys (which the test writes) and whatever its extra
// lines allow. Stopped by its PID when the object goes. Use from one thread.

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace zelvo::testing {

class PrivateSshd {
 public:
  // Starts sshd in `dir` on `port` with `extra` configuration lines. Empty when
  // it accepts connections within ten seconds; else why not.
  std::string Start(const std::string& dir, int port, const std::vector<std::string>& extra = {});
  void Stop() { daemon_.Stop(); }

  int Port() const { return port_; }
  // The host key's path; its public half is beside it with ".pub".
  std::string HostKey() const { return dir_ + "/host_key"; }
  // Everything sshd has logged so far.
  std::string Log() const;

 private:
  std::string dir_;
  int port_ = 0;
  Daemon daemon_;
};

// The account the tests log in to sshd as: $USER, else root or nobody.
std::string TestUserName();

}  // namespace zelvo::testing
