// The no-echo line reader of the terminal.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zelvo-agent-ctl/console.h"

namespace zelvo::ctl {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs to put the terminal back; written before the
// handlers are installed and only read by them.
volatile sig_atomic_t g_restore_fd = -1;
struct termios g_saved;

extern "C" void restoreAndDie(int sig) {
  if (g_restore_fd >= 0) tcsetattr(g_restore_fd, TCSAFLUSH, &g_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off for the life of the object; the old settings come back when it
// ends, or from the handler when a signal ends the program first.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {}
  Status Begin() {
    if (tcgetattr(fd_, &g_saved) != 0) return Fail(ErrnoText(errno));
    struct termios quiet = g_saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    g_restore_fd = fd_;
    struct sigaction sa {};
    sa.sa_handler = restoreAndDie;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &old_[i]);
    if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
      const int err = errno;
      End();
      return Fail(ErrnoText(err));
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
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }

  int fd_;
  bool active_ = false;
  struct sigaction old_[std::size(kSignals)] = {};
};

}  // namespace

Result<std::string> ReadPassword(int fd) {
  NoEcho guard(fd);
  if (auto st = guard.Begin(); !st) return Fail(st.error());
  auto line = ReadRawLine(fd);
  if (!line) return Fail(line.error());
  if (!line->ended && line->text.empty()) return Fail(ErrEOF());
  std::string text;
  for (char c : line->text) {
    if (c != '\r') text.push_back(c);
  }
  std::fill(line->text.begin(), line->text.end(), '\0');
  return text;
}

}  // namespace zelvo::ctl
