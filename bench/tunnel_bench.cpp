// scp throughput straight to a private sshd against scp through the tunnel
// (zelvo-nc, the agent proxy, a websocket to the fake server's forwarder),
// and what the fake forwarder itself costs, in one run.
//
//   zelvo_tunnel_bench ZELVO_NC_PATH [MIB] [ROUNDS]

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "tests/support/process.h"
#include "tests/tunnel/tunnel_env.h"

namespace {

using namespace std::chrono_literals;
using zelvo::testing::ListenOnLoopback;
using zelvo::testing::LoopbackListener;
using zelvo::testing::RunResult;
using zelvo::testing::RunTool;
using zelvo::testing::TunnelEnv;
using Clock = std::chrono::steady_clock;

// CPU seconds (user and system) that a process has used so far.
double cpuSeconds(pid_t pid) {
  // The command name in parentheses may contain spaces or ')', so parsing starts after the last
  // ')'; the +2 skips ") ".
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Counting begins at field 3, the state. Fields 14 and 15 are utime and stime in clock ticks, so
  // 250 ticks at 100 per second gives 2.5 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// seconds is one scp's wall time, and forwarderCpu is the CPU time the fake server used during
// that scp.
struct Run {
  double seconds = 0;
  double forwarderCpu = 0;
};

// The vector must not be empty. For an even count this returns the upper middle, so four values
// give the element at index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A TCP sink on 127.0.0.1 that counts what it receives.
class Sink {
 public:
  Sink() {
    const LoopbackListener listener = ListenOnLoopback();
    lfd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
      // Only one connection is accepted. The thread counts bytes until that peer closes or a read
      // fails.
      int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::vector<char> buf(1 << 20);
      ssize_t n;
      while ((n = read(c, buf.data(), buf.size())) > 0) received += static_cast<size_t>(n);
      close(c);
    });
  }
  ~Sink() {
    // Shutting down the listening socket wakes an accept that is still waiting. The join then
    // waits for the accepted peer, if any, to close.
    shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    close(lfd_);
  }
  int Port() const { return port_; }
  std::atomic<size_t> received{0};

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A number from /proc/self/status, e.g. "VmRSS:" in KiB.
long statusField(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // atol skips the spaces after the key, so "VmRSS:    1234 kB" yields 1234. A key that is not
    // found gives -1.
    if (line.starts_with(name)) return std::atol(line.c_str() + name.size());
  }
  return -1;
}

size_t tasks() {
  size_t n = 0;
  // Each directory under /proc/self/task is one thread of this process.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// A client of the agent proxy with an open echo tunnel; -1 when refused.
int openEchoTunnel(const std::string& sock) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is cut to fit sun_path if it is longer.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // The proxy must answer CONNECT with exactly these 19 bytes. MSG_WAITALL reads exactly that many
  // before they are compared.
  const std::string req = "CONNECT echo:22 HTTP/1.1\r\n\r\n", ok = "HTTP/1.1 200 OK\r\n\r\n";
  std::string got(ok.size(), '\0');
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
      recv(fd, got.data(), got.size(), MSG_WAITALL) != static_cast<ssize_t>(got.size()) || got != ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` through an echo tunnel and reads them back.
bool echo(int fd, size_t bytes) {
  const std::vector<char> out(64 * 1024, 'e');
  std::vector<char> in(out.size());
  // The data goes in 64 KiB chunks, each read back in full before the next is sent. The total is
  // rounded up to whole chunks, so 1 MiB takes 16 round trips.
  for (size_t done = 0; done < bytes; done += out.size()) {
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
    if (recv(fd, in.data(), in.size(), MSG_WAITALL) != static_cast<ssize_t>(in.size())) return false;
  }
  return true;
}

// Threads per open tunnel with `n` tunnels open through the proxy, and the
// process's memory after they have carried a little and closed.
void tunnelCosts(const TunnelEnv& env, int n) {
  // The thread count and RSS are taken before any tunnel opens, to serve as the baseline.
  const size_t idle = tasks();
  const long rssIdle = statusField("VmRSS:");
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = openEchoTunnel(env.ProxySocket());
    // The loop stops at the first tunnel that fails and keeps the ones already open. The
    // per-tunnel figure divides by fds.size(), not n.
    if (fd < 0 || !echo(fd, 1u << 20)) {
      std::fprintf(stderr, "tunnel %d failed\n", i);
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const size_t open = tasks();
  const long rssOpen = statusField("VmRSS:");
  for (int fd : fds) close(fd);
  const auto t0 = Clock::now();
  while (tasks() > idle && Clock::now() - t0 < 10s) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  const long rssClosed = statusField("VmRSS:");
  // For example, 150 threads open against 50 idle with 50 tunnels gives 2.00 extra threads per
  // tunnel.
  std::printf("threads with %zu tunnels open: %zu (idle %zu) = %.2f per open tunnel (goal: 0)\n", fds.size(),
              open, idle, fds.empty() ? 0.0 : (static_cast<double>(open) - static_cast<double>(idle)) / static_cast<double>(fds.size()));
  std::printf("RSS: idle %ld KiB, %zu tunnels open after 1 MiB each %ld KiB, all closed %ld KiB\n", rssIdle, fds.size(),
              rssOpen, rssClosed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ZELVO_NC_PATH [MIB] [ROUNDS]\n", argv[0]);
    return 2;
  }
  // atoi gives 0 for text it cannot read. The defaults are 64 MiB and 3 rounds.
  const int mib = argc > 2 ? std::atoi(argv[2]) : 64;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  TunnelEnv env;
  // Start reports success with an empty string.
  if (std::string err = env.Start(argv[1]); !err.empty()) {
    std::fprintf(stderr, "set-up failed: %s\n", err.c_str());
    return 1;
  }
  const std::string src = env.Path("bench.bin");
  // dd fills the source file with mib MiB of random bytes.
  if (RunTool({"dd", "if=/dev/urandom", "of=" + src, "bs=1M", "count=" + std::to_string(mib), "status=none"})
          .exit_code != 0) {
    std::fprintf(stderr, "cannot make the test file\n");
    return 1;
  }
  const pid_t fake = env.Fake().Pid();
  auto scp = [&](bool tunnel) {
    std::vector<std::string> argv{"scp", "-q"};
    auto opts = env.SshOptions(tunnel);
    argv.insert(argv.end(), opts.begin(), opts.end());
    const std::string host = tunnel ? "target.behind.extender" : "127.0.0.1";
    const std::string port = tunnel ? "22" : std::to_string(env.SshPort());
    argv.insert(argv.end(), {"-P", port, src, TunnelEnv::User() + "@" + host + ":" + env.Path("bench.copy")});
    // CPU is sampled just before and after the scp, so the difference counts only the fake
    // server's work during this copy.
    const double cpu0 = cpuSeconds(fake);
    const auto t0 = Clock::now();
    RunResult r = RunTool(argv, {}, "", 600s);
    Run run{std::chrono::duration<double>(Clock::now() - t0).count(), cpuSeconds(fake) - cpu0};
    if (r.exit_code != 0) {
      std::fprintf(stderr, "scp failed: %s\n", r.err.c_str());
      // Any failed scp ends the whole run from inside the lambda.
      std::exit(1);
    }
    return run;
  };

  std::vector<double> direct, tunnel, tunnelCpu;
  // Direct and tunnelled copies alternate within each round, and only the tunnelled runs record
  // forwarder CPU.
  for (int i = 0; i < rounds; ++i) {
    direct.push_back(scp(false).seconds);
    Run t = scp(true);
    tunnel.push_back(t.seconds);
    tunnelCpu.push_back(t.forwarderCpu);
  }

  // The forwarder alone: raw bytes through one tunnel into a TCP sink, no ssh.
  Sink sink;
  // This resets the fake's ssh proxy so that its default target is the sink's loopback port.
  env.Control("sshproxy", R"({"reset": true, "default_target": "127.0.0.1:)" + std::to_string(sink.Port()) + "\"}");
  zelvo::agent::ProxyConnectionOptions options;
  options.io = env.Io();
  auto conn = zelvo::agent::NewProxyConnection(env.Rest(), "sink:9", options);
  if (!conn) {
    std::fprintf(stderr, "tunnel to the sink: %s\n", conn.error().Message().c_str());
    return 1;
  }
  const std::vector<uint8_t> piece(64 * 1024, 0x5a);
  // total = mib << 20, so 64 MiB is 67,108,864 bytes, sent as 1024 pieces of 64 KiB. Write results
  // are ignored; only the sink's count decides when the run ends.
  const size_t total = static_cast<size_t>(mib) << 20;
  const double cpu0 = cpuSeconds(fake);
  const auto t0 = Clock::now();
  for (size_t sent = 0; sent < total; sent += piece.size()) (void)(*conn)->Write(piece);
  while (sink.received < total && Clock::now() - t0 < 120s) std::this_thread::sleep_for(1ms);
  const double rawSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rawCpu = cpuSeconds(fake) - cpu0;
  (void)(*conn)->Close();

  // This opens 50 echo tunnels to measure threads and memory, after the throughput runs are done.
  tunnelCosts(env, 50);

  const double d = median(direct), t = median(tunnel);
  std::printf("file: %d MiB, %d rounds, medians\n", mib, rounds);
  std::printf("scp direct to sshd:        %8.1f MiB/s  (%.2f s)\n", mib / d, d);
  // The share is 100 × direct / tunnel, so 1.0 s direct against 1.25 s tunnelled prints 80%.
  std::printf("scp through the tunnel:    %8.1f MiB/s  (%.2f s)  = %.0f%% of direct (goal: 90%%)\n", mib / t, t,
              100.0 * d / t);
  // The forwarder's median CPU time is shown as a share of the median tunnelled wall time.
  std::printf("fake forwarder CPU per tunnelled scp: %.2f s (%.0f%% of its wall time)\n", median(tunnelCpu),
              100.0 * median(tunnelCpu) / t);
  std::printf("forwarder alone (agent websocket -> fake forwarder -> TCP sink): %8.1f MiB/s, forwarder CPU %.2f s\n",
              mib / rawSeconds, rawCpu);
  return 0;
}
