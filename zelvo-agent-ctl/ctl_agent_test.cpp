// The program against a real agent and the fake Zelvo server: login through
// a pseudo-terminal, the listings and selections, and ssh, scp and sftp to a
// private sshd on 127.0.0.1 through the launcher.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/fake-server/fake_server.h"
#include "tests/support/shared_world.h"
#include "tests/support/sshd.h"
#include "zelvo-agent-ctl/ctl_testutil.h"

namespace zelvo::ctl::testing {
namespace {

using ::zelvo::testing::NonEmptyLines;
using ::zelvo::testing::ReadFile;
using ::zelvo::testing::RunResult;
using ::zelvo::testing::RunTool;
using ::zelvo::testing::WriteFile;
using namespace std::chrono_literals;

// Falls back to root when getpwuid finds no entry for the real uid.
std::string currentUser() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

// A second trusted server that nothing answers.
const std::string kDeadServer = "https://127.0.0.1:1";

// What the suite shares: the fake server, the agent and one sshd.
struct World {
  // setUp fills skip when a required tool is missing and error when the fake server or the agent
  // fails to start; either one stops setup where it happened.
  std::string skip, error;
  std::unique_ptr<zelvo::testing::FakeServer> fake;
  ::zelvo::testing::TempDir dir;
  ::zelvo::testing::Daemon agent;
  ::zelvo::testing::PrivateSshd sshd;
  std::string sock;
  std::string config;
  int ssh_port = 0;
  // The local login name, used as the principal in the host store records and as the ssh user.
  std::string user = currentUser();

  std::string path(const std::string& name) const { return dir.Path() + "/" + name; }
  // With a blank in it: the ProxyCommand must quote it.
  std::string proxySocket() const { return path("proxy sock"); }
  std::map<std::string, std::string> env() const { return {{"SSH_AUTH_SOCK", sock}, {"DISPLAY", ""}}; }
  std::string plainTarget() const { return user + "@127.0.0.1:" + std::to_string(ssh_port); }

  // POSTs a JSON object to one of the fake server's test controls.
  bool knobs(const std::string& service, const std::string& json) const {
    // Only whether Control returned a value counts; the reply itself is dropped.
    return fake->Control(service, json).has_value();
  }

  RunResult ctl(const std::vector<std::string>& args, const std::string& input = "",
                std::map<std::string, std::string> extra = {}) const {
    auto e = env();
    // std::map::insert keeps existing keys, so extra entries cannot replace SSH_AUTH_SOCK or
    // DISPLAY, only add variables.
    e.insert(extra.begin(), extra.end());
    return RunCtl(args, e, input);
  }

  PtyRun login(const std::string& name, const PtyScript& script) const {
    // Login runs on a pseudo-terminal, so the password prompt reads with echo off, as it would for
    // a user.
    return RunOnPty({CtlBinary(), "login", name}, env(), script);
  }

  void setUp() {
    // Any missing tool skips the whole suite before anything is started.
    for (const char* tool : {"ssh", "scp", "sftp", "ssh-add", "ssh-keygen", "/usr/sbin/sshd", "/usr/bin/python3"}) {
      if (!::zelvo::testing::HaveTool(tool)) {
        skip = std::string(tool) + " is not installed";
        return;
      }
    }
    auto started = zelvo::testing::FakeServer::Start();
    if (!started) {
      error = "fake server: " + started.error().Message();
      return;
    }
    fake = std::move(*started);
    sock = path("agent.sock");
    config = path("zelvo/agent.json");
    // The config lists the fake server first and the dead one second; the tests rely on that order
    // for which server is selected.
    mkdir(path("zelvo").c_str(), 0700);
    WriteFile(config,
              "{\"trusted_servers\": [{\"url\": \"" + fake->BaseURL() + "\"}, {\"url\": \"" + kDeadServer + "\"}]}\n");
    // The agent gets its socket, the proxy socket, the config and the fake server's CA
    // certificate; its output goes to agent.log, which is read back on failure.
    if (auto st = agent.Start({ZELVO_AGENT_BIN, "-d", "-s", "-a", sock, "-x", proxySocket(), "-config", config,
                               "-aws-credentials-file", path("aws-credentials"), "-tls-cert", fake->CaCertFile()},
                              path("agent.log"));
        !st) {
      error = st.error().Message();
      return;
    }
    // The agent counts as ready only once its socket exists; 60 seconds leaves room for a slow
    // start.
    if (!::zelvo::testing::WaitForSocket(sock, 60s))
      error = "agent socket did not appear: " + ReadFile(path("agent.log"));
    // A free port is picked now; sshd binds it only when serveAgentKeys starts it.
    ssh_port = ::zelvo::testing::FreePort();
  }

  // Serves the agent's keys (from ssh-add -L while logged in) to the user.
  // The first test that needs sshd starts it; sshd reads the keys file anew
  // for every connection. Empty when sshd serves, else why not.
  std::string serveAgentKeys() {
    RunResult listed = RunTool({"ssh-add", "-L"}, env());
    std::string authorized;
    for (const auto& l : NonEmptyLines(listed.out)) {
      // Certificate lines are left out of authorized_keys, so that only plain public keys are
      // listed.
      if (l.find("-cert-v01@openssh.com ") == std::string::npos) authorized += l + "\n";
    }
    WriteFile(path("authorized_keys"), authorized);
    // The keys file is rewritten on every call, but sshd is started at most once; a failed start
    // leaves sshd_started false, so a later call tries again.
    if (sshd_started) return "";
    const std::string why =
        sshd.Start(dir.Path(), ssh_port, {"LogLevel VERBOSE", "Subsystem sftp /usr/lib/openssh/sftp-server"});
    sshd_started = why.empty();
    return why;
  }
  bool sshd_started = false;
};

World* world = nullptr;

class CtlAgentTest : public ::zelvo::testing::SharedWorldSuite<World, &world> {
 protected:
  // Logs alice in, as a user at the terminal would.
  void LoginAlice() {
    // The script answers the password prompt; the password must not show on the screen, which
    // proves echo was off.
    PtyRun run = world->login("alice", {{"alice's password: ", "alice-password\n"}});
    ASSERT_EQ(run.exit_code, 0) << run.screen;
    ASSERT_EQ(run.screen.find("alice-password"), std::string::npos);
  }
  // Hosts of the fake host store, each with one SSH service and the user's principal.
  void Hosts(const std::vector<std::pair<std::string, int>>& addresses) {
    std::string json = "{\"reset\": true, \"hosts\": [";
    for (size_t i = 0; i < addresses.size(); ++i) {
      json += (i ? "," : "") + std::string("{\"id\": \"h") + std::to_string(i) + "\", \"common_name\": \"host" +
              std::to_string(i) + "\", \"services\": [{\"service\": \"SSH\", \"address\": \"" + addresses[i].first +
              "\", \"port\": " + std::to_string(addresses[i].second) + "}], \"principals\": [{\"principal\": \"" +
              world->user + "\", \"roles\": [{\"id\": \"r-dev\", \"name\": \"developers\"}]}]}";
    }
    ASSERT_TRUE(world->knobs("hoststore", json + "]}"));
  }
};

TEST_F(CtlAgentTest, LoginStatusListsAndLogout) {
  RunResult before = world->ctl({"status"});
  EXPECT_EQ(before.exit_code, 0) << before.err;
  // Before any login the status already names the fake server, the first trusted server in the
  // config.
  EXPECT_NE(before.out.find("  Zelvo Server    \t" + world->fake->BaseURL() + "\n"), std::string::npos) << before.out;

  LoginAlice();
  RunResult status = world->ctl({"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("  Login status    \talice "), std::string::npos) << status.out;

  RunResult roles = world->ctl({"role"});
  EXPECT_EQ(roles.exit_code, 0) << roles.err;
  EXPECT_NE(roles.out.find("Available roles:\n"), std::string::npos);
  EXPECT_NE(roles.out.find("  developers\n"), std::string::npos) << roles.out;
  RunResult set = world->ctl({"role", "set", "developers"});
  EXPECT_EQ(set.out, "Selected role developers\n") << set.err;
  // The listing marks the selected role with the bold green escape that printEntry writes.
  EXPECT_NE(world->ctl({"role"}).out.find("* \33[1;32mdevelopers\33[0m\n"), std::string::npos);
  EXPECT_NE(world->ctl({"status"}).out.find("  Role            \tdevelopers\n"), std::string::npos);
  RunResult unknown = world->ctl({"role", "set", "no-such-role"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_FALSE(unknown.err.empty());
  EXPECT_EQ(world->ctl({"role", "unset"}).out, "Cleared selected role\n");

  RunResult aws = world->ctl({"aws-role"});
  EXPECT_EQ(aws.exit_code, 0) << aws.err;
  EXPECT_NE(aws.out.find("  aws-readonly  \"Read only\"\n"), std::string::npos) << aws.out;

  Hosts({{"10.0.0.1", 22}, {"10.0.0.2", 2222}});
  RunResult targets = world->ctl({"target"});
  EXPECT_EQ(targets.exit_code, 0) << targets.err;
  // The second host is listed as host1, and its target carries the port 2222.
  EXPECT_NE(targets.out.find("\n  host1\n      " + world->user + "@10.0.0.2:2222"), std::string::npos) << targets.out;
  RunResult pick = world->ctl({"target", "set", world->user + "@10.0.0.1"});
  EXPECT_EQ(pick.out, "Selected target '" + world->user + "@10.0.0.1'\n") << pick.err;
  EXPECT_NE(world->ctl({"status"}).out.find("  Target          \t" + world->user + "@10.0.0.1\n"), std::string::npos);

  RunResult out = world->ctl({"logout"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out\n");
  // After logout a listing fails with status 1 and, since the first page request fails, prints no
  // header.
  RunResult after = world->ctl({"role"});
  EXPECT_EQ(after.exit_code, 1);
  EXPECT_EQ(after.out, "");
}

TEST_F(CtlAgentTest, ServerChangesReloadTheAgent) {
  const std::string fake = world->fake->BaseURL();
  RunResult list = world->ctl({"server"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // The agent's current server is marked; the dead server follows unmarked.
  EXPECT_EQ(list.out, "Trusted Zelvo servers:\n* \33[1;32m" + fake + "\33[0m\n  " + kDeadServer + "\n");

  LoginAlice();
  RunResult set = world->ctl({"server", "set", kDeadServer});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "Selected server '" + kDeadServer + "'\n");
  RunResult status = world->ctl({"status"});
  EXPECT_NE(status.out.find("  Zelvo Server    \t" + kDeadServer + "\n"), std::string::npos) << status.out;

  // Removing the first entry makes the next one the agent's server.
  RunResult removed = world->ctl({"server", "remove", kDeadServer});
  EXPECT_EQ(removed.out, "Removed server '" + kDeadServer + "'\n") << removed.err;
  EXPECT_NE(world->ctl({"status"}).out.find("  Zelvo Server    \t" + fake + "\n"), std::string::npos);
  EXPECT_EQ(world->ctl({"role"}).exit_code, 1) << "the reload dropped the login";

  // Probed again, the server's certificate (from a CA the system does not
  // know) is pinned, and the agent logs in through the pinned certificate.
  ASSERT_EQ(world->ctl({"server", "remove", fake}).exit_code, 0);
  // The probe is answered with Y on standard input, accepting the untrusted certificate; the
  // trailing slash of the URL is passed as typed.
  RunResult probe = world->ctl({"server", "probe", fake + "/"}, "Y\n");
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_TRUE(
      probe.out.starts_with("1 rawCerts, 0 verifiedChains\nZelvo server '" + fake +
                            "' certificate is untrusted\nServer TLS certificate:\n  Issuer\tCN=Fake Zelvo Test CA\n"))
      << probe.out;
  // Accepting pins the certificate in the config file, as PEM under tls_cert.
  EXPECT_NE(ReadFile(world->config).find("\"tls_cert\": \"-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(world->ctl({"status"}).out.find("  Zelvo Server    \t" + fake + "\n"), std::string::npos);
  LoginAlice();
  EXPECT_EQ(world->ctl({"role"}).exit_code, 0);
  // A second probe finds the pinned certificate and needs no answer.
  RunResult again = world->ctl({"server", "probe", fake});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("Zelvo server '" + fake + "' TLS certificate has been marked as trusted\n"));
}

TEST_F(CtlAgentTest, MultiFactorLoginAndRefusedPassword) {
  // The second script step answers whatever prompt ends in ": ", the challenge that follows the
  // instruction line.
  PtyRun bob = world->login("bob", {{"bob's password: ", "bob-password\n"}, {": ", "123456\n"}});
  EXPECT_EQ(bob.exit_code, 0) << bob.screen;
  EXPECT_NE(bob.screen.find("Enter the code from your authenticator app\r\n"), std::string::npos) << bob.screen;
  EXPECT_EQ(bob.screen.find("123456"), std::string::npos);
  // echo_after checks that the terminal has echo back on once the program exits, after a success
  // and after a refused password alike.
  EXPECT_TRUE(bob.echo_after);

  PtyRun wrong = world->login("alice", {{"alice's password: ", "not-it\n"}});
  EXPECT_EQ(wrong.exit_code, 1) << wrong.screen;
  EXPECT_TRUE(wrong.echo_after);
}

TEST_F(CtlAgentTest, SshScpAndSftpReachTheSshd) {
  LoginAlice();
  const std::string why = world->serveAgentKeys();
  ASSERT_TRUE(why.empty()) << why;
  Hosts({{"127.0.0.1", world->ssh_port}});
  // These options keep the user's ssh config, known hosts and prompts out of the run.
  const std::vector<std::string> opts = {"-F", "none",
                                         "-o", "BatchMode=yes",
                                         "-o", "StrictHostKeyChecking=no",
                                         "-o", "UserKnownHostsFile=/dev/null",
                                         "-o", "LogLevel=ERROR"};
  // with builds the tool words, then the shared options, then the target and command, e.g. ssh -F
  // none ... target echo reached-sshd.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), opts.begin(), opts.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string target = world->plainTarget();
  RunResult ssh = world->ctl(with({"ssh"}, {target, "echo", "reached-sshd"}));
  ASSERT_EQ(ssh.exit_code, 0) << ssh.err << world->sshd.Log();
  EXPECT_EQ(ssh.out, "reached-sshd\n");
  // Launching ssh also selects the target in the agent, as status then shows.
  EXPECT_NE(world->ctl({"status"}).out.find("  Target          \t" + target + "\n"), std::string::npos);

  WriteFile(world->path("up.txt"), "uploaded through scp\n");
  RunResult scp = world->ctl(with({"scp"}, {world->path("up.txt"), target + ":" + world->path("remote.txt")}));
  ASSERT_EQ(scp.exit_code, 0) << scp.err;
  EXPECT_EQ(ReadFile(world->path("remote.txt")), "uploaded through scp\n");

  WriteFile(world->path("batch"), "get " + world->path("remote.txt") + " " + world->path("down.txt") + "\n");
  RunResult sftp = world->ctl(with({"sftp", "-b", world->path("batch")}, {target}));
  ASSERT_EQ(sftp.exit_code, 0) << sftp.err;
  EXPECT_EQ(ReadFile(world->path("down.txt")), "uploaded through scp\n");

  // A remote exit status of 3 becomes exit 1, with the status quoted in the error.
  RunResult failing = world->ctl(with({"ssh"}, {target, "exit", "3"}));
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_EQ(failing.err, "Failed to execute ssh: exit status 3\n");
}

TEST_F(CtlAgentTest, ResolvedOptionsForAnExtenderTarget) {
  LoginAlice();
  Hosts({{"ext1/db.internal", 2200}});
  const std::string target = world->user + "@ext1/db.internal:2200";
  // ssh -G prints its resolved configuration and exits without connecting; the extender host
  // ext1/db.internal gets a ProxyCommand through zelvo-nc and the proxy socket variable.
  RunResult g = world->ctl({"ssh", "-G", target}, "", {{"ZELVO_AGENT_PROXY", world->path("proxy sock")}});
  ASSERT_EQ(g.exit_code, 0) << g.err;
  EXPECT_NE(g.out.find("\nhostname ext1/db.internal\n"), std::string::npos) << g.out;
  EXPECT_NE(g.out.find("\nport 2200\n"), std::string::npos);
  EXPECT_NE(g.out.find("\nproxycommand zelvo-nc -x \"$ZELVO_AGENT_PROXY\" %h %p\n"), std::string::npos);
  EXPECT_NE(g.out.find("\nuser " + world->user + "\n"), std::string::npos);

  // With the proxy variable empty the launch fails before ssh runs, yet the target stays selected,
  // as status shows.
  RunResult no_proxy = world->ctl({"ssh", "-G", target}, "", {{"ZELVO_AGENT_PROXY", ""}});
  EXPECT_EQ(no_proxy.exit_code, 1);
  EXPECT_EQ(no_proxy.out, "");
  EXPECT_EQ(no_proxy.err, "Failed to execute ssh: ZELVO_AGENT_PROXY is not defined\n");
  EXPECT_NE(world->ctl({"status"}).out.find("  Target          \t" + target + "\n"), std::string::npos);
}

TEST_F(CtlAgentTest, SshThroughTheExtenderReachesTheSshd) {
  const std::string nc_dir = ZELVO_NC_DIR;
  // Skipped unless zelvo-nc is built and executable; its directory is put first on PATH so that
  // the ProxyCommand finds it.
  if (access((nc_dir + "/zelvo-nc").c_str(), X_OK) != 0) GTEST_SKIP() << "zelvo-nc is not built";
  LoginAlice();
  const std::string why = world->serveAgentKeys();
  ASSERT_TRUE(why.empty()) << why;
  // The fake server's ssh proxy is pointed at the private sshd as its default target, which is
  // where the connection to ext1/target.internal lands.
  ASSERT_TRUE(world->knobs(
      "sshproxy", "{\"reset\": true, \"default_target\": \"127.0.0.1:" + std::to_string(world->ssh_port) + "\"}"));
  Hosts({{"ext1/target.internal", 22}});
  const char* path = std::getenv("PATH");
  RunResult r = world->ctl(
      {"ssh", "-F", "none", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
       "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", world->user + "@ext1/target.internal", "echo",
       "through-the-extender"},
      "", {{"ZELVO_AGENT_PROXY", world->proxySocket()}, {"PATH", nc_dir + ":" + (path ? path : "/usr/bin:/bin")}});
  EXPECT_EQ(r.exit_code, 0) << r.err << ReadFile(world->path("agent.log"));
  EXPECT_EQ(r.out, "through-the-extender\n");
}

TEST_F(CtlAgentTest, InjectedHostNamesStartNothing) {
  LoginAlice();
  const std::string marker = world->path("injected");
  // Each name tries a different injection: an ssh option given as the host, command substitution
  // in a plain host and in an extender host, and a % token that the ProxyCommand would expand.
  const std::vector<std::string> hostile = {"-oProxyCommand=touch " + marker, "h$(touch " + marker + ")",
                                            "ext$(touch " + marker + ")/db", "h%h"};
  std::vector<std::pair<std::string, int>> hosts;
  for (const auto& h : hostile) hosts.push_back({h, 22});
  Hosts(hosts);
  // No target is selected beforehand, so the final status check shows that none of the rejected
  // names got selected.
  ASSERT_TRUE(world->ctl({"target", "unset"}).exit_code == 0);
  for (const auto& h : hostile) {
    const std::string target = world->user + "@" + h;
    RunResult r = world->ctl({"ssh", "-o", "BatchMode=yes", target, "true"}, "",
                             {{"ZELVO_AGENT_PROXY", world->path("proxy.sock")}});
    EXPECT_EQ(r.exit_code, 1) << h;
    EXPECT_TRUE(r.err.starts_with("Failed to execute ssh: target ")) << r.err;
    EXPECT_NE(r.err.find("invalid"), std::string::npos) << r.err;
    // The marker file must never appear, which shows that no shell or ProxyCommand ran.
    EXPECT_EQ(access(marker.c_str(), F_OK), -1) << h;
  }
  EXPECT_EQ(world->ctl({"status"}).out.find("  Target "), std::string::npos) << "nothing was selected";
}

}  // namespace
}  // namespace zelvo::ctl::testing
