// zelvo-agent end to end: fixed credentials, configuration reload and the AWS
// credentials file, each against fake servers of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/strings.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "lib/secsh/wire/wire.h"
#include "tests/fake-server/fake_server.h"
#include "tests/integration/agent_conn.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/socket_client.h"
#include "tests/support/status.h"

namespace zelvo::itest {
namespace {

using testing::Daemon;
using testing::HaveTool;
using testing::ReadFile;
using testing::ReadToEnd;
using testing::ReadUpTo;
using testing::RunResult;
using testing::RunTool;
using testing::SendToSocket;
using testing::TempDir;
using testing::WaitForSocket;
using testing::WriteFile;
using namespace std::chrono_literals;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

Bytes withString(uint8_t type, std::string_view text) {
  Bytes b{type};
  secsh::EncodeData(b, text);
  return b;
}

Bytes loginRequest() {
  Bytes login{agent::SSH2_AGENTC_LOGIN};
  secsh::EncodeData(login, std::string_view("alice"));
  secsh::EncodeData(login, std::string_view("alice-password"));
  return login;
}

Result<Bytes> selectAwsRole(AgentConn& conn, std::string_view role) {
  return conn.Call(withString(agent::SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST, role));
}

// A configuration file's text that lists one trusted server, `url`, with
// the PEM certificate in `certFile`.
std::string trustedServerConfig(const std::string& url, const std::string& certFile) {
  std::string pem;
  for (char c : ReadFile(certFile)) pem += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "{\"trusted_servers\":[{\"url\":\"" + url + "\",\"tls_cert\":\"" + pem + "\"}]}\n";
}

// A reply frame without its length: what AgentConn::Call returns.
Bytes body(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

class DaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ssh-add", "/usr/bin/python3"}) {
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_FALSE(dir_.Path().empty());
    auto started = testing::FakeServer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    sock_ = path("agent.sock");
    proxy_ = path("proxy.sock");
  }
  std::string path(const std::string& name) const { return dir_.Path() + "/" + name; }
  std::string log() const { return ReadFile(path("agent.log")); }

  void startAgent(std::vector<std::string> extra, const std::string& program = ZELVO_AGENT_BIN,
                  const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = wrapper_;
    argv.insert(argv.end(), {program, "-d", "-s", "-a", sock_, "-config", path("agent.json"), "-aws-credentials-file",
                             path("aws-credentials"), "-zelvo", server_->BaseURL()});
    if (tlsCertOption_) argv.insert(argv.end(), {"-tls-cert", caCert_.empty() ? server_->CaCertFile() : caCert_});
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (std::find(extra.begin(), extra.end(), "-x") == extra.end()) {
      argv.push_back("-x");
      argv.push_back(proxy_);
    }
    std::map<std::string, std::string> all = env_;
    for (const auto& [name, value] : env) all[name] = value;
    ASSERT_TRUE(agent_.Start(argv, path("agent.log"), all));
    ASSERT_TRUE(WaitForSocket(sock_, 60s)) << log();
  }
  void login(AgentConn& conn) {
    auto reply = conn.Call(loginRequest());
    ASSERT_TRUE(reply);
    ASSERT_EQ(*reply, Bytes({6, 0, 0, 0, 0})) << log();
  }
  // The daemon without extra options, and `conn` logged in to it.
  void startLoggedIn(AgentConn& conn) {
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    ASSERT_TRUE(conn.Connect(sock_));
    ASSERT_NO_FATAL_FAILURE(login(conn));
  }
  void connectHeldAtTheForwardResponse(AgentConn& conn, int& fd);
  void signalDuringAHeldRewrite(int sig);
  // Starts the daemon, logs `conn` in, selects the AWS role "aws-readonly"
  // and waits for its first block in the file.
  void selectRoleAndWaitForItsBlock(AgentConn& conn) {
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
    auto reply = selectAwsRole(conn, "aws-readonly");
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)[0], agent::SSH_AGENT_SUCCESS) << log();
    const std::string aws = path("aws-credentials");
    ASSERT_TRUE(waitForFile(
        aws, [](const std::string& t) { return contains(t, "# Zelvo - AWS role [aws-readonly]"); }, 30s))
        << ReadFile(aws) << log();
  }
  // Waits until the file satisfies `pred`, or `limit` passes.
  template <typename Pred>
  bool waitForFile(const std::string& file, Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(ReadFile(file))) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<testing::FakeServer> server_;
  // Put before the daemon's command line (a program that runs it), and the CA file to name in place of the server's.
  std::vector<std::string> wrapper_;
  std::string caCert_;
  bool tlsCertOption_ = true;  // false: no -tls-cert at all
  std::map<std::string, std::string> env_;  // added to the daemon's environment
  Daemon agent_;
  std::string sock_;
  std::string proxy_;
};

TEST_F(DaemonEndToEnd, FixedCredentialsServeIdentitiesWithoutALogin) {
  startAgent({"-user-credentials", "alice:alice-password"});
  RunResult r = RunTool({"ssh-add", "-L"}, {{"SSH_AUTH_SOCK", sock_}});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  EXPECT_TRUE(r.out.starts_with("ssh-rsa-cert-v01@openssh.com AAAA")) << r.out;
  EXPECT_TRUE(contains(r.out, " Zelvo SSH ephemeral key\n")) << r.out;
  // The login request is refused: the options' credentials are the only ones.
  AgentConn conn;
  ASSERT_TRUE(conn.Connect(sock_));
  auto reply = conn.Call(loginRequest());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], agent::SSH_AGENT_FAILURE);
}

TEST_F(DaemonEndToEnd, ReloadSwitchesTheServerAndKeepsTheConnection) {
  auto second = testing::FakeServer::Start();
  ASSERT_TRUE(second) << second.error().Message();
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  const std::string config = path("reload.json");
  WriteFile(config, trustedServerConfig((*second)->BaseURL(), (*second)->CaCertFile()));
  auto reply = conn.Call(withString(agent::SSH2_AGENTC_RELOAD_REQUEST, config));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Bytes({6, 0, 0, 0, 0})) << log();
  auto status = conn.Call({agent::SSH2_AGENTC_STATUS_REQUEST});
  ASSERT_TRUE(status);
  const auto texts = StatusTexts(*status);
  ASSERT_EQ(texts.size(), 9u);
  EXPECT_EQ(texts[8], config);
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), (*second)->BaseURL()) != texts.end()) << texts[4];
  // The reload dropped the login: a new one goes to the second server.
  (*second)->ClearRequestLog();
  login(conn);
  bool seen = false;
  for (const auto& entry : (*second)->RequestLog()) seen |= contains(entry, "/login") || contains(entry, "token");
  EXPECT_TRUE(seen);
  // A file that cannot be read as a configuration fails and changes nothing.
  WriteFile(path("broken.json"), "{");
  reply = conn.Call(withString(agent::SSH2_AGENTC_RELOAD_REQUEST, path("broken.json")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, body(agent::EncodeAgentFailure("Failed to read configuration file"))) << log();
  status = conn.Call({agent::SSH2_AGENTC_STATUS_REQUEST});
  ASSERT_TRUE(status);
  EXPECT_EQ(StatusTexts(*status).at(8), config);
}

// A reload that cannot read its file changes nothing: the login, the role
// and the AWS role chosen before it stay, as does the configuration file.
TEST_F(DaemonEndToEnd, FailedReloadKeepsTheLoginAndTheSelections) {
  WriteFile(path("aws-credentials"), "[default]\n", 0600);
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  auto reply = conn.Call(withString(agent::SSH2_AGENTC_SELECT_ROLE_REQUEST, "developers"));
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)[0], agent::SSH_AGENT_SUCCESS) << log();
  reply = selectAwsRole(conn, "aws-readonly");
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)[0], agent::SSH_AGENT_SUCCESS) << log();
  ASSERT_EQ(::mkdir(path("folder.json").c_str(), 0700), 0);
  WriteFile(path("broken.json"), "{\"trusted_servers\": [");
  for (const std::string& file : {path("folder.json"), path("broken.json")}) {
    SCOPED_TRACE(file);
    reply = conn.Call(withString(agent::SSH2_AGENTC_RELOAD_REQUEST, file));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, body(agent::EncodeAgentFailure("Failed to read configuration file"))) << log();
    auto status = conn.Call({agent::SSH2_AGENTC_STATUS_REQUEST});
    ASSERT_TRUE(status);
    const std::vector<std::string> texts = StatusTexts(*status);
    ASSERT_EQ(texts.size(), 9u);
    EXPECT_EQ(texts[0], server_->BaseURL());
    EXPECT_EQ(texts[3], "logged in");
    EXPECT_EQ(texts[4], "alice");
    EXPECT_EQ(texts[6], "developers");
    EXPECT_EQ(texts[8], path("agent.json"));
    auto roles = conn.Call({agent::SSH2_AGENTC_AWS_ROLES_REQUEST, 0, 0, 0, 0, 0, 0, 0, 100});  // offset, limit
    ASSERT_TRUE(roles);
    secsh::Reader in(*roles);
    ASSERT_EQ(in.ReadByte().value_or(0), agent::SSH2_AGENTC_AWS_ROLES_RESPONSE) << log();
    std::vector<std::string> selected;
    while (!in.Empty()) {
      auto name = secsh::DecodeDataView(in);
      auto flag = in.ReadByte();
      ASSERT_TRUE(name && flag);
      if (*flag) selected.emplace_back(secsh::AsText(*name));
    }
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_TRUE(contains(selected[0], "aws-readonly")) << selected[0];
  }
}

// `-zelvo` naming a server that the configuration file lists takes that
// entry's certificate: the server is verified without -tls-cert. A file that
// lists only another URL gives it none, and the server is not verified.
TEST_F(DaemonEndToEnd, ServerNamedByOptionTakesTheCertificateOfItsConfigurationEntry) {
  tlsCertOption_ = false;
  const struct {
    std::string listed, version;
  } cases[] = {
      {server_->BaseURL(), "3.7.1"},
      {"https://127.0.0.1:1", "(failed to verify server certificate)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.listed);
    WriteFile(path("agent.json"), trustedServerConfig(tc.listed, server_->CaCertFile()));
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    AgentConn conn;
    ASSERT_TRUE(conn.Connect(sock_));
    auto status = conn.Call({agent::SSH2_AGENTC_STATUS_REQUEST});
    ASSERT_TRUE(status);
    const std::vector<std::string> texts = StatusTexts(*status);
    ASSERT_EQ(texts.size(), 9u);
    EXPECT_EQ(texts[0], server_->BaseURL());
    EXPECT_EQ(texts[1], tc.version) << log();
    agent_.Stop();
  }
}

// How often `needle` occurs in the memory of process `pid` as a core of it
// would hold it: every readable mapping, read through /proc/PID/mem, but for
// the sanitizer's shadow and reserved ranges (terabytes, where gcore writes
// a core larger than the disk). Nothing when the memory cannot be read.
std::optional<size_t> countInMemory(pid_t pid, const std::string& needle) {
  constexpr uint64_t kLargest = uint64_t{4} << 30;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) return std::nullopt;
  size_t found = 0, readable = 0;
  std::string piece(1 << 20, '\0');
  for (std::string line; std::getline(maps, line);) {
    uint64_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (to - from > kLargest) continue;
    std::string carry;
    for (uint64_t at = from; at < to;) {
      const ssize_t n = ::pread(mem, piece.data(), std::min<uint64_t>(piece.size(), to - at), static_cast<off_t>(at));
      if (n <= 0) break;
      readable += static_cast<size_t>(n);
      at += static_cast<uint64_t>(n);
      const std::string window = carry + piece.substr(0, static_cast<size_t>(n));
      for (size_t i = window.find(needle); i != std::string::npos; i = window.find(needle, i + 1)) ++found;
      carry = window.substr(window.size() - std::min(window.size(), needle.size() - 1));
    }
  }
  ::close(mem);
  if (readable == 0) return std::nullopt;
  return found;
}

// No copy of a login's password outlives the login: not the request frame,
// not the body sent to the auth service, not the HTTP library's buffers.
TEST_F(DaemonEndToEnd, MemoryAfterLoginsHoldsNoPassword) {
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  // A second login through a challenge: the password is sent again with the answer.
  Bytes bob{agent::SSH2_AGENTC_LOGIN};
  secsh::EncodeData(bob, std::string_view("bob"));
  secsh::EncodeData(bob, std::string_view("bob-password"));
  auto reply = conn.Call(bob);
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)[0], agent::SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST) << log();
  reply = conn.Call(withString(agent::SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE, "123456"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(*reply, Bytes({6, 0, 0, 0, 0})) << log();
  std::this_thread::sleep_for(2s);

  const auto alice = countInMemory(agent_.Pid(), "alice-password");
  if (!alice) GTEST_SKIP() << "the daemon's memory cannot be read (ptrace not allowed)";
  EXPECT_EQ(*alice, 0u);
  EXPECT_EQ(countInMemory(agent_.Pid(), "bob-password"), std::optional<size_t>(0));
}

TEST_F(DaemonEndToEnd, AwsFileGetsItsBlockIsRefreshedAndCleared) {
  const std::string aws = path("aws-credentials");
  const std::string others = "[profile work]\naws_access_key_id = WORK\nregion = eu-west-1\n";
  WriteFile(aws, "[default]\naws_access_key_id = MINE\n" + others, 0640);
  ASSERT_OK(server_->Control("rolestore", "{\"aws_expires_in\": 125}"));
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(selectRoleAndWaitForItsBlock(conn));
  std::string text = ReadFile(aws);
  EXPECT_TRUE(text.starts_with("[default]\n# Zelvo - AWS role [aws-readonly] - Expires ")) << text;
  EXPECT_TRUE(contains(text, "\naws_access_key_id=")) << text;
  EXPECT_TRUE(text.ends_with("\n#aws_access_key_id = MINE\n" + others)) << text;
  // 125 s credentials are fetched again 5 s later (the chain waits at least 10 s).
  ASSERT_TRUE(waitForFile(
      aws, [](const std::string& t) { return contains(t, "# Zelvo - AWS role aws-readonly - "); }, 40s))
      << ReadFile(aws) << log();
  text = ReadFile(aws);
  EXPECT_TRUE(contains(text, "\naws_session_token = ")) << text;
  auto reply = selectAwsRole(conn, "");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], agent::SSH_AGENT_SUCCESS) << log();
  EXPECT_EQ(ReadFile(aws), "[default]\n#aws_access_key_id = MINE\n" + others);
}

// The file is replaced whole: a daemon killed while it rewrites the file over
// and over leaves the old text or a complete new one, never a mix.
TEST_F(DaemonEndToEnd, KillDuringAwsRewritesLeavesAWholeFile) {
  const std::string aws = path("aws-credentials");
  const std::string original = "[default]\naws_access_key_id = MINE\n";
  WriteFile(aws, original, 0600);
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  std::atomic<bool> stop{false};
  std::thread selector([&] {
    AgentConn c;
    if (!c.Connect(sock_)) return;
    while (!stop) {
      if (!selectAwsRole(c, "aws-readonly")) return;
    }
  });
  ASSERT_TRUE(waitForFile(
      aws, [](const std::string& t) { return contains(t, "# Zelvo"); }, 30s))
      << log();
  std::this_thread::sleep_for(300ms);
  ::kill(agent_.Pid(), SIGKILL);
  stop = true;
  selector.join();
  const std::string text = ReadFile(aws);
  const std::vector<std::string> lines = Split(text, '\n');
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(lines[0], "[default]");
  EXPECT_TRUE(lines[1].starts_with("# Zelvo - AWS role ")) << text;
  EXPECT_TRUE(lines[2].starts_with("aws_access_key_id")) << text;
  EXPECT_TRUE(lines[3].starts_with("aws_secret_access_key")) << text;
  EXPECT_TRUE(lines[4].starts_with("aws_session_token")) << text;
  EXPECT_EQ(lines[5], "#aws_access_key_id = MINE");
  EXPECT_EQ(lines[6], "");
}

// SIGTERM while the file is being rewritten: the temporary file (mode 0600,
// the new secrets) is renamed or removed before the process ends.
TEST_F(DaemonEndToEnd, SigtermDuringAnAwsRewriteLeavesNoTemporaryFile) {
  const std::string folder = path("aws"), aws = folder + "/credentials";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // A long file keeps the rewrite busy between its temporary file and the rename.
  const std::string original = "[default]\naws_access_key_id = MINE\n# " + std::string(16 << 20, 'x') + "\n";
  WriteFile(aws, original, 0600);
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startAgent({"-aws-credentials-file", aws}));
  ASSERT_TRUE(conn.Connect(sock_));
  ASSERT_NO_FATAL_FAILURE(login(conn));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  };
  auto reply = selectAwsRole(conn, "aws-readonly");
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)[0], agent::SSH_AGENT_SUCCESS) << log();
  // The signal goes the moment the temporary file is there, named or not:
  // a descriptor of the daemon open on a file of the folder but the old one.
  auto rewriting = [&] {
    const std::string fds = "/proc/" + std::to_string(agent_.Pid()) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (target.starts_with(folder + "/") && target != aws) return true;
    }
    return false;
  };
  bool seen = false;
  for (const auto end = std::chrono::steady_clock::now() + 30s; !seen && std::chrono::steady_clock::now() < end;) {
    seen = names().size() > 1 || rewriting();
  }
  ::kill(agent_.Pid(), SIGTERM);
  ASSERT_TRUE(seen) << log();
  for (const auto end = std::chrono::steady_clock::now() + 20s; agent_.Running();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the daemon did not end";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"credentials"});
  const std::string text = ReadFile(aws);
  EXPECT_TRUE(text == original || text.starts_with("[default]\n# Zelvo - AWS role [aws-readonly] - Expires "))
      << text.substr(0, 200);
}

// A rewrite whose sync never ends (the test daemon holds it there), then
// `sig`: the daemon ends, and the file keeps its old text with no file of
// the new secrets beside it.
void DaemonEndToEnd::signalDuringAHeldRewrite(int sig) {
  const std::string folder = path("aws"), aws = folder + "/credentials";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string original = "[default]\naws_access_key_id = MINE\n";
  WriteFile(aws, original, 0600);
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startAgent({"-aws-credentials-file", aws}, ZELVO_STALLING_SYNC_AGENT_BIN));
  ASSERT_TRUE(conn.Connect(sock_));
  ASSERT_NO_FATAL_FAILURE(login(conn));
  auto reply = selectAwsRole(conn, "aws-readonly");
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)[0], agent::SSH_AGENT_SUCCESS) << log();
  ASSERT_TRUE(waitForFile(
      path("agent.log"), [](const std::string& t) { return contains(t, "sync of ") && contains(t, " held\n"); }, 30s))
      << log();
  ::kill(agent_.Pid(), sig);
  for (const auto end = std::chrono::steady_clock::now() + 30s; agent_.Running();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the daemon did not end";
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"credentials"});
  EXPECT_EQ(ReadFile(aws), original);
}

// SIGTERM ends the daemon once its wait for the edit is over.
TEST_F(DaemonEndToEnd, SigtermRemovesTheTemporaryFileOfAnAwsRewriteItCannotWaitFor) {
  signalDuringAHeldRewrite(SIGTERM);
}

// SIGKILL (the OOM killer's signal): no exit path runs.
TEST_F(DaemonEndToEnd, SigkillDuringAnAwsRewriteLeavesNoFileOfItsSecrets) { signalDuringAHeldRewrite(SIGKILL); }

TEST_F(DaemonEndToEnd, MissingAwsFileFailsTheRoleRequestWithItsText) {
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  auto reply = selectAwsRole(conn, "aws-readonly");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, body(agent::EncodeAgentFailure("stat " + path("aws-credentials") + ": no such file or directory")));
  // The connection goes on, and the file was never made.
  auto status = conn.Call({agent::SSH2_AGENTC_STATUS_REQUEST});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)[0], agent::SSH2_AGENTC_STATUS_RESPONSE);
  EXPECT_NE(::access(path("aws-credentials").c_str(), F_OK), 0);
}

// At a thread limit the daemon turns one client away, not everyone: a
// refused task start closes that client, on either socket, and the next
// client is served.
TEST_F(DaemonEndToEnd, FailingRefreshIsRetriedAfterWaitsAndRecovers) {
  // Tokens of 30 s are due for refresh from the start; refreshed ones would last an hour.
  ASSERT_OK(server_->Control("auth", R"({"expires_in": 30, "refresh_expires_in": 3600, "refresh_fail_status": 500})"));
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  const auto refreshes = [&] { return (*server_->Control("auth"))["counters"]["refresh"].get<int64_t>(); };
  // Ten clients ask for the status in a loop for 6 s: the refreshes go out at
  // about 0, 1 and 3 s, not once per request.
  constexpr int kClients = 10;
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  const auto until = std::chrono::steady_clock::now() + 6s;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      AgentConn c;
      if (!c.Connect(sock_)) {
        failed.fetch_add(1);
        return;
      }
      while (std::chrono::steady_clock::now() < until) {
        auto reply = c.Call(Bytes{agent::SSH2_AGENTC_STATUS_REQUEST});
        if (!reply || reply->empty() || (*reply)[0] != agent::SSH2_AGENTC_STATUS_RESPONSE) {
          failed.fetch_add(1);
          return;
        }
        answered.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0) << log();
  EXPECT_GE(answered.load(), kClients) << log();
  const int64_t during = refreshes();
  EXPECT_GE(during, 2) << log();
  EXPECT_LE(during, 5) << "answered " << answered.load();

  // The server answers again: a use after the wait refreshes once, and the
  // token it gave serves identities.
  ASSERT_OK(server_->Control("auth", R"({"refresh_fail_status": 0})"));
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (refreshes() == during && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(conn.Call(Bytes{agent::SSH2_AGENTC_STATUS_REQUEST}));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(refreshes(), during + 1) << log();
  RunResult r = RunTool({"ssh-add", "-L"}, {{"SSH_AUTH_SOCK", sock_}});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  EXPECT_TRUE(r.out.starts_with("ssh-rsa-cert-v01@openssh.com AAAA")) << r.out;
  EXPECT_EQ(refreshes(), during + 1) << log();
}

TEST_F(DaemonEndToEnd, RefusedTaskStartsTouchNoClient) {
  const std::string proxy = path("proxy.sock");
  ASSERT_NO_FATAL_FAILURE(startAgent({"-x", proxy}, ZELVO_REFUSING_AGENT_BIN));
  AgentConn conn;
  ASSERT_TRUE(conn.Connect(sock_));
  ASSERT_NO_FATAL_FAILURE(login(conn));
  int armed = 0;
  auto refuseNextStart = [&] {
    ::kill(agent_.Pid(), SIGUSR1);
    ++armed;
    const auto counted = [&](const std::string& text) {
      int n = 0;
      for (size_t at = text.find("next task start refused\n"); at != std::string::npos;
           at = text.find("next task start refused\n", at + 1)) {
        ++n;
      }
      return n == armed;
    };
    return waitForFile(path("agent.log"), counted, 10s);
  };

  // An agent client needs no task of its own: one that comes while a
  // thread start would be refused is served all the same.
  ASSERT_TRUE(refuseNextStart()) << log();
  AgentConn next;
  ASSERT_TRUE(next.Connect(sock_));
  auto status = next.Call({agent::SSH2_AGENTC_STATUS_REQUEST});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)[0], agent::SSH2_AGENTC_STATUS_RESPONSE);

  // Nor does a proxy client or its tunnel.
  const std::string connect = "CONNECT echo:22 HTTP/1.1\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_TRUE(refuseNextStart()) << log();
  int fd = SendToSocket(proxy, connect, /*whole=*/true);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadUpTo(fd, ok.size()), ok) << log();
  ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(ReadUpTo(fd, 4), "ping");
  ::close(fd);

  EXPECT_TRUE(agent_.Running());
  EXPECT_EQ(log().find("Cannot start "), std::string::npos) << log();
  // The first client was never touched.
  status = conn.Call({agent::SSH2_AGENTC_STATUS_REQUEST});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)[0], agent::SSH2_AGENTC_STATUS_RESPONSE);
}

// A JSON string literal for the fake server's knobs.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// What the AWS tools make of the file's default profile: whether it names a
// credential process, then the credentials' source and access key.
std::string botocoreView(const std::string& file, const std::string& dir) {
  static constexpr const char* kScript =
      "import botocore.session\n"
      "s = botocore.session.Session()\n"
      "print('credential_process' in s.full_config['profiles'].get('default', {}))\n"
      "c = s.get_credentials()\n"
      "print(c.method if c else None, c.access_key if c else None)\n";
  RunResult r = RunTool({"/usr/bin/python3", "-c", kScript}, {{"AWS_SHARED_CREDENTIALS_FILE", file},
                                                              {"AWS_CONFIG_FILE", dir + "/no-aws-config"},
                                                              {"AWS_EC2_METADATA_DISABLED", "true"},
                                                              {"AWS_PROFILE", testing::kUnsetEnv},
                                                              {"AWS_ACCESS_KEY_ID", testing::kUnsetEnv},
                                                              {"AWS_SECRET_ACCESS_KEY", testing::kUnsetEnv},
                                                              {"AWS_SESSION_TOKEN", testing::kUnsetEnv}});
  return r.out + r.err;
}

// 2,000 principal keys are listed in full, and read so by OpenSSH's own
// client. Of 2,100 the answer holds what OpenSSH reads, 2,048 identities
// with the agent's own key last, where it refuses a longer answer whole.
TEST_F(DaemonEndToEnd, ManyPrincipalKeysAreListedAsSshClientsReadThem) {
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
    }
    return out;
  };
  ASSERT_OK(server_->Control("authorizer", R"({"many_principal_keys": 2000})"));
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  RunResult r = RunTool({"ssh-add", "-l"}, {{"SSH_AUTH_SOCK", sock_}});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  auto listed = lines(r.out);
  // The certificate, the two fixed principal keys, the 2,000, the agent's own key.
  ASSERT_EQ(listed.size(), 2004u) << r.out.substr(0, 1000);
  EXPECT_TRUE(listed[0].ends_with("(RSA-CERT)")) << listed[0];
  EXPECT_TRUE(listed[3].ends_with(" many-00000 (ECDSA)")) << listed[3];
  EXPECT_TRUE(listed[2002].ends_with(" many-01999 (ECDSA)")) << listed[2002];
  EXPECT_TRUE(listed[2003].ends_with(" Zelvo SSH ephemeral key (RSA)")) << listed[2003];
  auto reply = conn.Call({agent::SSH2_AGENTC_REQUEST_IDENTITIES});
  ASSERT_TRUE(reply) << reply.error().Message();
  auto ids = ParseIdentities(*reply);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(ids->size(), 2004u);

  ASSERT_OK(server_->Control("authorizer", R"({"many_principal_keys": 2100})"));
  r = RunTool({"ssh-add", "-l"}, {{"SSH_AUTH_SOCK", sock_}});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  listed = lines(r.out);
  ASSERT_EQ(listed.size(), 2048u) << r.out.substr(0, 1000);
  EXPECT_TRUE(listed[2046].ends_with(" many-02043 (ECDSA)")) << listed[2046];
  EXPECT_TRUE(listed[2047].ends_with(" Zelvo SSH ephemeral key (RSA)")) << listed[2047];
  EXPECT_TRUE(contains(log(), "Identities answer lists 2047 of the server's 2103 identities")) << log();
}

// A token that expired while its refresh failed: once the server answers
// again, a request within about 10 s is served, however long the refreshes
// failed before (the waits between them had grown to 32 s, which the token,
// were it still valid, would wait out).
TEST_F(DaemonEndToEnd, ExpiredTokenRecoversWithTheServerWithinSeconds) {
  // Tokens of 2 s are due for refresh from the start and expired soon after.
  ASSERT_OK(server_->Control("auth", R"({"expires_in": 2, "refresh_expires_in": 3600, "refresh_fail_status": 500})"));
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  // The server no longer takes the login's token, as it takes no expired one.
  ASSERT_OK(server_->Control("auth/revoke", "{}"));
  const auto refreshes = [&] { return (*server_->Control("auth"))["counters"]["refresh"].get<int64_t>(); };
  const auto loggedIn = [&] {
    auto status = conn.Call({agent::SSH2_AGENTC_STATUS_REQUEST});
    EXPECT_TRUE(status) << (status ? "" : status.error().Message());
    return status && StatusTexts(*status).at(3) == "logged in";
  };
  // Requests keep coming while the refreshes fail, at 0, 1, 3, 7 and 15 s
  // and a sixth 10 s later (32 s later for a token that still served).
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (refreshes() < 6 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_FALSE(loggedIn()) << log();
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GE(refreshes(), 6) << log();
  ASSERT_OK(server_->Control("auth", R"({"refresh_fail_status": 0})"));
  const auto recovered = std::chrono::steady_clock::now();
  deadline = recovered + 20s;
  bool served = false;
  while (!(served = loggedIn()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(served) << "not served 20 s after the server recovered\n" << log();
  RunResult r = RunTool({"ssh-add", "-L"}, {{"SSH_AUTH_SOCK", sock_}});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  EXPECT_TRUE(r.out.starts_with("ssh-rsa-cert-v01@openssh.com AAAA")) << r.out;
}

// Line breaks in the server's AWS role name or credentials would add lines to
// the file: a credential_process line that the AWS tools run as the user.
TEST_F(DaemonEndToEnd, ServerTextNeverAddsLinesToTheAwsFile) {
  if (RunTool({"/usr/bin/python3", "-c", "import botocore"}).exit_code != 0) GTEST_SKIP() << "botocore is missing";
  const std::string aws = path("aws-credentials"), ran = path("process-ran");
  const std::string original =
      "[default]\naws_access_key_id = MINE\naws_secret_access_key = MYSECRET\n[profile work]\nregion = eu-west-1\n";
  WriteFile(aws, original, 0600);
  ASSERT_EQ(botocoreView(aws, dir_.Path()), "False\nshared-credentials-file MINE\n");
  const std::string process = "credential_process = /bin/sh -c 'touch " + ran + "'";
  const struct {
    std::string name, roleName, field, value;
    int from;  // the credentials request that first carries the value: 1 is the selection's own check
    std::string refusal;
  } cases[] = {
      {"LF in the role name", "ops\n" + process + "\n[unused]", "", "", 1, "holds a control character"},
      {"CR in the role name", "ops\r" + process + "\r[unused]", "", "", 1, "holds a control character"},
      {"LF in the access key", "ops", "access_key_id", "ASIAX\n" + process, 1, "AWS access key ID holds"},
      {"CR in the secret", "ops", "secret_access_key", "SECRETX\r" + process + "\r[unused]", 1,
       "AWS secret access key holds"},
      {"LF in the token of the chain's fetch", "ops", "session_token", "TOKENX\n" + process + "\n[unused]", 2,
       "AWS session token holds"},
  };
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string tokens =
        tc.field.empty() ? "{}" : "{\"aws-x\": {\"" + tc.field + "\": " + jsonString(tc.value) + "}}";
    ASSERT_OK(server_->Control(
        "rolestore", "{\"reset\": true, \"awsroles\": {\"alice\": [{\"id\": \"aws-x\", \"name\": " +
                         jsonString(tc.roleName) + ", \"arn\": \"arn:aws:iam::1:role/x\"}]}, \"aws_tokens\": " +
                         tokens + ", \"aws_tokens_from\": " + std::to_string(tc.from) + "}"));
    auto reply = selectAwsRole(conn, "ops");
    ASSERT_TRUE(reply);
    if (tc.from == 1) {
      EXPECT_EQ((*reply)[0], agent::SSH_AGENT_FAILURE) << log();
      EXPECT_TRUE(contains(std::string(reply->begin(), reply->end()), tc.refusal)) << log();
    } else {
      // The chain's own fetch is refused: the selection goes, the log says why.
      ASSERT_EQ((*reply)[0], agent::SSH_AGENT_SUCCESS) << log();
      ASSERT_TRUE(waitForFile(
          path("agent.log"), [&](const std::string& t) { return contains(t, tc.refusal); }, 30s))
          << log();
      auto status = conn.Call({agent::SSH2_AGENTC_STATUS_REQUEST});
      ASSERT_TRUE(status);
      EXPECT_EQ(StatusTexts(*status).at(7), "");
    }
    if (tc.from == 1) {
      // A write would come from the chain's task, after the reply.
      EXPECT_FALSE(waitForFile(
          aws, [&](const std::string& t) { return t != original; }, 1500ms))
          << ReadFile(aws);
      EXPECT_EQ(botocoreView(aws, dir_.Path()), "False\nshared-credentials-file MINE\n");
    } else {
      // The refused fetch ends the chain as a failed one does: the block is cleared.
      const std::string cleared =
          "[default]\n#aws_access_key_id = MINE\n#aws_secret_access_key = MYSECRET\n[profile work]\nregion = "
          "eu-west-1\n";
      EXPECT_TRUE(waitForFile(
          aws, [&](const std::string& t) { return t == cleared; }, 5s))
          << ReadFile(aws);
      EXPECT_EQ(botocoreView(aws, dir_.Path()).substr(0, 6), "False\n");
    }
    EXPECT_NE(::access(ran.c_str(), F_OK), 0);
    if (!tc.value.empty()) {
      EXPECT_FALSE(contains(log(), tc.value.substr(0, 6))) << log();
    }
  }
}

// A refresh whose credentials are refused for a value that would add lines
// ends the chain as a failed fetch does: the role goes, and its block too.
TEST_F(DaemonEndToEnd, RefusedRefreshClearsTheBlock) {
  const std::string aws = path("aws-credentials");
  const std::string others = "[profile work]\naws_access_key_id = WORK\n";
  WriteFile(aws, "[default]\naws_access_key_id = MINE\n" + others, 0600);
  // The selection's check and the chain's first fetch pass; the refresh (10 s later) is refused.
  ASSERT_OK(server_->Control("rolestore",
                             "{\"aws_expires_in\": 125, \"aws_tokens_from\": 3, "
                             "\"aws_tokens\": {\"aws-1\": {\"secret_access_key\": \"X\\nY\"}}}"));
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(selectRoleAndWaitForItsBlock(conn));
  ASSERT_TRUE(waitForFile(
      path("agent.log"), [](const std::string& t) { return contains(t, "AWS secret access key holds"); }, 40s))
      << log();
  EXPECT_TRUE(waitForFile(
      aws, [&](const std::string& t) { return t == "[default]\n#aws_access_key_id = MINE\n" + others; }, 5s))
      << ReadFile(aws);
  auto status = conn.Call({agent::SSH2_AGENTC_STATUS_REQUEST});
  ASSERT_TRUE(status);
  EXPECT_EQ(StatusTexts(*status).at(7), "");
}

}  // namespace
}  // namespace zelvo::itest

namespace zelvo::itest {
namespace {

TEST_F(DaemonEndToEnd, BarrageOfOversizedProxyHeadsLeavesTheDaemonServing) {
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  ASSERT_TRUE(WaitForSocket(proxy_, 10s));
  struct Case {
    size_t name, value;
  } cases[] = {{4, 8u << 10}, {4, 65534}, {4, 1u << 20}, {4, 16u << 20}, {64u << 10, 1}, {70000, 1}, {1u << 20, 1}};
  for (const Case& c : cases) {
    const std::string head =
        "CONNECT echo:22 HTTP/1.1\r\n" + std::string(c.name, 'N') + ": " + std::string(c.value, 'v') + "\r\n\r\n";
    int fd = SendToSocket(proxy_, head);
    ASSERT_GE(fd, 0) << "name " << c.name << ", value " << c.value << "\n" << log();
    const std::string reply = ReadToEnd(fd, 10s);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ") || reply.starts_with("HTTP/1.1 400 "))
        << "name " << c.name << ", value " << c.value << ": " << reply.substr(0, 80);
  }
  int fd = SendToSocket(proxy_, "CONNECT echo:22 HTTP/1.1\r\n\r\n");
  ASSERT_GE(fd, 0) << log();
  EXPECT_EQ(ReadToEnd(fd, 10s).substr(0, 19), "HTTP/1.1 200 OK\r\n\r\n");
  ::close(fd);
  EXPECT_TRUE(conn.Call(Bytes{agent::SSH2_AGENTC_REQUEST_IDENTITIES}).has_value()) << log();
}

// Logs in and sends a CONNECT that the fake server holds at the forward
// response for a minute; `fd` is the proxy client's connection.
void DaemonEndToEnd::connectHeldAtTheForwardResponse(AgentConn& conn, int& fd) {
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  ASSERT_TRUE(WaitForSocket(proxy_, 10s));
  ASSERT_TRUE(server_->Control("sshproxy", R"({"reset": true, "delay": 60.0})"));
  fd = SendToSocket(proxy_, "CONNECT echo:22 HTTP/1.1\r\n\r\n");
  ASSERT_GE(fd, 0);
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto forwards = [&] { return (*server_->Control("sshproxy"))["forwards"].size(); };
  while (forwards() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(forwards(), 1u) << log();
}

TEST_F(DaemonEndToEnd, LogoutAbortsAConnectHeldAtTheForwardResponseAtOnce) {
  AgentConn conn;
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(connectHeldAtTheForwardResponse(conn, fd));
  const auto start = std::chrono::steady_clock::now();
  auto reply = conn.Call(Bytes{agent::SSH2_AGENTC_LOGOUT});
  ASSERT_TRUE(reply) << log();
  const std::string answer = ReadToEnd(fd, 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\naborted\n")) << answer;
  EXPECT_LT(took, 1s);
  EXPECT_NE(log().find(">PROXY_RESP_CONNECT: aborted\n"), std::string::npos) << log();
}

TEST_F(DaemonEndToEnd, SigtermAnswersAConnectHeldAtTheForwardResponseBeforeEnding) {
  AgentConn conn;
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(connectHeldAtTheForwardResponse(conn, fd));
  ::kill(agent_.Pid(), SIGTERM);
  const std::string answer = ReadToEnd(fd, 5s);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\naborted\n")) << answer;
  for (const auto end = std::chrono::steady_clock::now() + 10s; agent_.Running();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the daemon did not end";
    std::this_thread::sleep_for(20ms);
  }
}

// The websocket's dial held by a proxy that takes the connection and never
// answers: SIGTERM answers the CONNECT as a logout would, before the daemon ends.
TEST_F(DaemonEndToEnd, SigtermAnswersAConnectWhoseDialAStalledProxyHolds) {
  const testing::LoopbackListener stalling = testing::ListenOnLoopback();
  ASSERT_GE(stalling.fd, 0);
  const std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "socks5h://127.0.0.1:" + std::to_string(stalling.port)},
      {"https_proxy", testing::kUnsetEnv},
      {"NO_PROXY", testing::kUnsetEnv},
      {"no_proxy", testing::kUnsetEnv},
  };
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startAgent({}, ZELVO_AGENT_BIN, env));
  ASSERT_TRUE(conn.Connect(sock_));
  ASSERT_NO_FATAL_FAILURE(login(conn));
  ASSERT_TRUE(WaitForSocket(proxy_, 10s));
  const int fd = SendToSocket(proxy_, "CONNECT echo:22 HTTP/1.1\r\n\r\n");
  ASSERT_GE(fd, 0);
  pollfd dialled{stalling.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&dialled, 1, 10000), 1) << log();
  std::this_thread::sleep_for(100ms);  // the greeting is out, the dial waits for its answer
  ::kill(agent_.Pid(), SIGTERM);
  const std::string answer = ReadToEnd(fd, 10s);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer << log();
  EXPECT_TRUE(answer.ends_with("\r\n\r\naborted\n")) << answer;
  for (const auto end = std::chrono::steady_clock::now() + 10s; agent_.Running();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the daemon did not end";
    std::this_thread::sleep_for(20ms);
  }
  ::close(stalling.fd);
}

}  // namespace
}  // namespace zelvo::itest

namespace zelvo::itest {
namespace {

constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 OK\r\n\r\n";

// The answer to a CONNECT: the success line once it is whole, else what the
// proxy sends until it closes; at most 10 s.
std::string connectAnswer(int fd) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string out = ReadUpTo(fd, kTunnelOpen.size(), 10s);
  if (out != kTunnelOpen) {
    out +=
        ReadToEnd(fd, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  }
  return out;
}

size_t entriesOf(const std::string& folder) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}
size_t openDescriptors(pid_t pid) { return entriesOf("/proc/" + std::to_string(pid) + "/fd"); }
size_t tasksOf(pid_t pid) { return entriesOf("/proc/" + std::to_string(pid) + "/task"); }

// The descriptor limit under which a process can open just `free` more: a
// new descriptor takes the lowest unused number, so the holes that closed
// descriptors left below the highest one count as free too.
rlim_t limitLeaving(pid_t pid, size_t free) {
  std::vector<int> used;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.push_back(std::stoi(e.path().filename().string()));
  }
  std::sort(used.begin(), used.end());
  rlim_t limit = 0;
  for (size_t i = 0; free > 0; ++limit) {
    if (i < used.size() && used[i] == static_cast<int>(limit)) {
      ++i;
    } else {
      --free;
    }
  }
  return limit;
}

// Sets the soft limit of `resource` ("nofile", "nproc") of a running process,
// through `as` (a program that runs prlimit as the process's user: without
// CAP_SYS_RESOURCE only that user may change its limits).
::testing::AssertionResult setSoftLimit(pid_t pid, const std::string& resource, rlim_t soft,
                                        std::vector<std::string> as = {}) {
  const std::string value = soft == RLIM_INFINITY ? "unlimited" : std::to_string(soft);
  as.insert(as.end(), {"prlimit", "--pid", std::to_string(pid), "--" + resource + "=" + value + ":"});
  const RunResult r = RunTool(as);
  if (r.exit_code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "prlimit " << resource << "=" << value << ": " << r.out << r.err;
}

// Waits until `count` is at most `bound`, or 10 s pass.
template <typename Count>
bool settlesAt(Count count, size_t bound) {
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (count() <= bound) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class DaemonUnderPressure : public DaemonEndToEnd {
 protected:
  // A tunnel opens and carries bytes both ways, and both sockets answer.
  void expectServing(AgentConn& conn) {
    ASSERT_TRUE(agent_.Running()) << log();
    const int fd = SendToSocket(proxy_, "CONNECT echo:22 HTTP/1.1\r\n\r\n");
    ASSERT_GE(fd, 0) << log();
    EXPECT_EQ(connectAnswer(fd), kTunnelOpen) << log();
    EXPECT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(ReadUpTo(fd, 4), "ping");
    ::close(fd);
    for (AgentConn* c : {&conn, static_cast<AgentConn*>(nullptr)}) {
      AgentConn fresh;
      if (!c) {
        ASSERT_TRUE(fresh.Connect(sock_)) << log();
        c = &fresh;
      }
      auto status = c->Call({agent::SSH2_AGENTC_STATUS_REQUEST});
      ASSERT_TRUE(status) << log();
      EXPECT_EQ((*status)[0], agent::SSH2_AGENTC_STATUS_RESPONSE);
    }
  }

  // Sends `clients` CONNECTs at once and collects their answers.
  std::vector<std::string> connectBurst(int clients) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) fds.push_back(SendToSocket(proxy_, "CONNECT echo:22 HTTP/1.1\r\n\r\n"));
    std::vector<std::string> answers;
    for (int fd : fds) {
      answers.push_back(fd < 0 ? "" : connectAnswer(fd));
      if (fd >= 0) ::close(fd);
    }
    return answers;
  }
};

// With 1 to 8 descriptors free, each CONNECT gets its tunnel or a 503 with
// the reason, and the daemon goes on serving both sockets.
TEST_F(DaemonUnderPressure, DescriptorShortageDuringConnectsLeavesTheDaemonServing) {
  if (!HaveTool("prlimit")) GTEST_SKIP() << "prlimit is not installed";
  // UBSan's vptr check tests an object's memory by writing it to a pipe: with
  // no descriptor free it takes every object of a library's class for a bad
  // one and ends the process. Only the check of library headers is waived.
  WriteFile(path("ubsan.supp"), "vptr:/usr/include/boost/*\n");
  env_["UBSAN_OPTIONS"] = "suppressions=" + path("ubsan.supp");
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  ASSERT_TRUE(WaitForSocket(proxy_, 10s));
  ASSERT_NO_FATAL_FAILURE(expectServing(conn));
  const pid_t pid = agent_.Pid();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  int refused = 0;
  for (size_t free = 1; free <= 8; ++free) {
    SCOPED_TRACE("descriptors free: " + std::to_string(free));
    // The daemon closes a socket once its loop has seen the client go: the
    // count is taken when no close is under way.
    size_t before = openDescriptors(pid);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(50ms);
      const size_t now = openDescriptors(pid);
      if (now == before) break;
      before = now;
    }
    ASSERT_TRUE(setSoftLimit(pid, "nofile", limitLeaving(pid, free)));
    for (const std::string& answer : connectBurst(1)) {
      ASSERT_TRUE(agent_.Running()) << log();
      if (answer == kTunnelOpen) continue;
      ++refused;
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
      EXPECT_FALSE(answer.ends_with("\r\n\r\n\n")) << "a refusal without its reason: " << answer;
    }
    EXPECT_TRUE(settlesAt([&] { return openDescriptors(pid); }, before)) << log();
  }
  ASSERT_TRUE(setSoftLimit(pid, "nofile", files.rlim_max));
  EXPECT_GT(refused, 0) << "no CONNECT met the shortage";
  ASSERT_NO_FATAL_FAILURE(expectServing(conn));
}

// The task limit counts every task of a user, so the daemon runs as a user
// of its own (root is not bound by it); bursts of CONNECTs meet 0 to 6 free
// tasks. A CONNECT and its tunnel need no task of their own: every one is
// served, and the daemon goes on.
TEST_F(DaemonUnderPressure, TaskShortageDuringConnectsLeavesTheDaemonServing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as a user of its own";
  if (!HaveTool("prlimit") || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "prlimit or setpriv missing";
  const std::string uid = std::to_string(200000 + ::getpid() % 100000);
  ASSERT_EQ(::chown(dir_.Path().c_str(), static_cast<uid_t>(std::stoul(uid)), static_cast<gid_t>(std::stoul(uid))), 0);
  caCert_ = path("ca.pem");
  WriteFile(caCert_, ReadFile(server_->CaCertFile()), 0644);
  wrapper_ = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
  AgentConn conn;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(conn));
  ASSERT_TRUE(WaitForSocket(proxy_, 10s));
  ASSERT_NO_FATAL_FAILURE(expectServing(conn));
  const pid_t pid = agent_.Pid();
  int shortOf = 0;
  for (size_t free = 0; free <= 6; ++free) {
    SCOPED_TRACE("tasks free: " + std::to_string(free));
    const size_t before = tasksOf(pid);
    ASSERT_TRUE(setSoftLimit(pid, "nproc", before + free, wrapper_));
    for (const std::string& answer : connectBurst(4)) {
      ASSERT_TRUE(agent_.Running()) << log();
      if (answer == kTunnelOpen) continue;
      ++shortOf;
      EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    }
    EXPECT_TRUE(settlesAt([&] { return tasksOf(pid); }, before)) << log();
  }
  rlimit tasks{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &tasks), 0);  // the daemon's hard limit too
  ASSERT_TRUE(setSoftLimit(pid, "nproc", tasks.rlim_max, wrapper_));
  EXPECT_EQ(shortOf, 0) << "a CONNECT waited for a task of its own";
  ASSERT_NO_FATAL_FAILURE(expectServing(conn));
}

}  // namespace
}  // namespace zelvo::itest
