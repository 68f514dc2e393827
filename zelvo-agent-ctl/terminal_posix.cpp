// The no-echo line reader of the terminal.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/base/secure-wipe.h"
#include "lib/utils/posix/io.h"
#include "zelvo-agent-ctl/console.h"

namespace zelvo::ctl {
namespace {

// What the signal handlers need to put the terminal back; written before the
// handlers are installed and only read by them.
volatile sig_atomic_t g_restore_fd = -1;
struct termios g_saved;
// The stop signal that came while echo was off; 0 while none has.
volatile sig_atomic_t g_stop_signal = 0;

extern "C" void restoreAndDie(int sig) {
  if (g_restore_fd >= 0) tcsetattr(g_restore_fd, TCSAFLUSH, &g_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Installed without SA_RESTART, so that the pending read returns and the
// reader can give the terminal back before the program stops.
extern "C" void noteStop(int sig) { g_stop_signal = sig; }

// Every signal that another process may send and whose default action ends
// the process, and the three that stop it from the terminal. The faults of
// the program's own code (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT)
// are left to whoever handles them.
std::vector<std::pair<int, void (*)(int)>> handledSignals() {
  std::vector<std::pair<int, void (*)(int)>> handled;
  for (int sig : {SIGALRM, SIGHUP, SIGINT, SIGPIPE, SIGPROF, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                  SIGVTALRM, SIGIO, SIGSYS}) {
    handled.emplace_back(sig, restoreAndDie);
  }
#ifdef SIGPWR
  handled.emplace_back(SIGPWR, restoreAndDie);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) handled.emplace_back(sig, restoreAndDie);
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) handled.emplace_back(sig, noteStop);
  return handled;
}

// Echo off for the life of the object; the old settings come back when it
// ends, or from the handler when a signal ends the program first. A signal
// that the program was started ignoring stays ignored.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd), handled_(handledSignals()), old_(handled_.size()) {}
  Status Begin() {
    if (tcgetattr(fd_, &g_saved) != 0) return Fail(posix::ErrnoText(errno));
    struct termios quiet = g_saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    g_restore_fd = fd_;
    for (size_t i = 0; i < handled_.size(); ++i) {
      sigaction(handled_[i].first, nullptr, &old_[i]);
      if (old_[i].sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = handled_[i].second;
      sigemptyset(&sa.sa_mask);
      sigaction(handled_[i].first, &sa, nullptr);
    }
    // Flushing drops what was typed ahead, before the prompt was seen. From
    // the background the change raises SIGTTOU, which counts as a stop.
    while (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
      if (errno == EINTR && g_stop_signal == 0) continue;
      const int err = errno;
      End();
      return Fail(posix::ErrnoText(err));
    }
    active_ = true;
    return {};
  }
  ~NoEcho() { End(); }

 private:
  void End() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &g_saved);
    active_ = false;
    if (g_restore_fd < 0) return;
    g_restore_fd = -1;
    for (size_t i = 0; i < handled_.size(); ++i) sigaction(handled_[i].first, &old_[i], nullptr);
  }

  int fd_;
  bool active_ = false;
  const std::vector<std::pair<int, void (*)(int)>> handled_;
  std::vector<struct sigaction> old_;
};

// One attempt with echo off; the terminal is as it was again when it returns.
Result<std::string> readHidden(int fd) {
  NoEcho guard(fd);
  if (auto st = guard.Begin(); !st) return Fail(st.error());
  auto line = ReadRawLine(fd, &g_stop_signal);
  if (!line) return Fail(line.error());
  std::string text;
  if (!line->interrupted) {
    if (!line->ended && line->text.empty()) return Fail(ErrEOF());
    for (char c : line->text) {
      if (c != '\r') text.push_back(c);
    }
  }
  SecureWipe(line->text);
  return text;
}

}  // namespace

Result<std::string> ReadPassword(int fd, const std::function<void()>& show_prompt) {
  for (;;) {
    g_stop_signal = 0;
    auto line = readHidden(fd);
    const int stop = g_stop_signal;
    if (stop == 0) return line;
    if (line) SecureWipe(*line);
    // The terminal and the signal's own action are back: stop as the user
    // asked, and once continued ask again with echo off, since the shell may
    // have turned it on meanwhile.
    kill(getpid(), stop);
    show_prompt();
  }
}

}  // namespace zelvo::ctl
