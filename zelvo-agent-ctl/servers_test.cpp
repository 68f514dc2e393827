// The server command against golden configuration files and, for probe,
// against openssl s_server: the texts, the file afterwards, and the reload
// request that follows every change.

#include "zelvo-agent-ctl/servers.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/secsh/agent/agent-protocol.h"
#include "lib/secsh/crypto/x509.h"
#include "zelvo-agent-ctl/ctl_testutil.h"

namespace zelvo::ctl::testing {
namespace {

using ::zelvo::testing::ListenOnLoopback;
using ::zelvo::testing::LoopbackListener;
using ::zelvo::testing::ReadFile;
using ::zelvo::testing::RunResult;
using ::zelvo::testing::RunTool;
using ::zelvo::testing::WriteFile;

// Builds the path of a fixture under the source tree's testdata folder; ZELVO_SOURCE_DIR must be
// defined at build time, so the tests find their golden files wherever they run from.
std::string Testdata(const std::string& name) {
  return std::string(ZELVO_SOURCE_DIR) + "/zelvo-agent-ctl/testdata/" + name;
}

// Each test gets a temporary folder, a configuration path inside it, and a scripted agent on a
// socket in the same folder; the tool finds that agent through SSH_AUTH_SOCK.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The conf folder is not created here; UseConfig or ProbeTest::SetUp makes it, so tests that
    // leave it out see a missing configuration file.
    config_ = dir_.Path() + "/conf/agent.json";
    agent_.reset();  // the old one removes the socket path when it goes
    // The lambda reads server_, status_names_config_ and reload_reply_ when each request arrives,
    // not when SetUp runs, so a test may change them after SetUp and before Run.
    agent_ = std::make_unique<ScriptedAgent>(dir_.Path() + "/agent.sock", [this](const Bytes& req) {
      // The first test must come first: with status_names_config_ off, the reply for a request
      // whose first byte is 142 has eight strings, and otherwise nine, the last naming config_.
      // Any other request gets a failure reply.
      if (req[0] == 142 && !status_names_config_) return StatusReply({server_, "", "12.1", "", "", "", "", ""});
      if (req[0] == 142) return StatusReply({server_, "", "12.1", "", "", "", "", "", config_});
      if (req[0] == agent::SSH2_AGENTC_RELOAD_REQUEST) return reload_reply_;
      return Failure();
    });
  }
  void UseConfig(const std::string& testdata) {
    // The mkdir result is ignored because SetUp may run again within one test while the temporary
    // folder, and so conf, stays in place.
    mkdir((dir_.Path() + "/conf").c_str(), 0755);
    WriteFile(config_, ReadFile(Testdata(testdata)));
  }
  // env is taken by value, so the caller's map is never changed, and any SSH_AUTH_SOCK it holds is
  // replaced with the scripted agent's socket.
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                std::map<std::string, std::string> env = {}) {
    env["SSH_AUTH_SOCK"] = agent_->Path();
    std::vector<std::string> full = {"server"};
    full.insert(full.end(), args.begin(), args.end());
    return RunCtl(full, env, input);
  }
  // Requests after the status request.
  std::vector<Bytes> Changes() const {
    auto all = agent_->Requests();
    EXPECT_FALSE(all.empty());
    // EXPECT_FALSE does not stop the test, so the ternary keeps an empty request list from being
    // indexed.
    EXPECT_EQ(all.empty() ? Bytes{} : all[0], Bytes{142});
    // For example, requests {142}, reload give {reload}; with no requests at all the empty list is
    // returned as it is.
    return all.empty() ? all : std::vector<Bytes>(all.begin() + 1, all.end());
  }
  // The reload request that every successful change should send names the configuration file the
  // tool used.
  Bytes Reload() const { return Request(agent::SSH2_AGENTC_RELOAD_REQUEST, {config_}); }

  ::zelvo::testing::TempDir dir_;
  std::string config_;
  std::string server_ = "https://a.example";
  // Off: a status reply of eight strings, without the configuration file.
  bool status_names_config_ = true;
  Bytes reload_reply_ = Success();
  // Replaced in each SetUp, so Requests() only holds what the latest runs sent.
  std::unique_ptr<ScriptedAgent> agent_;
};

TEST_F(ServerTest, ListMarksTheAgentsServerExactly) {
  UseConfig("three.json");
  server_ = "https://c.example";  // the file holds it with a trailing "/"
  // With no arguments the command lists. The agent's server differs from the file's entry by the
  // trailing "/", so no line is marked and the comparison is exact.
  RunResult r = Run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Trusted Zelvo servers:\n  https://a.example\n  https://b.example\n  https://c.example/\n");
  server_ = "https://b.example";
  // The marked line starts with "* " and wraps the URL in the ANSI bold-green and reset sequences;
  // the other lines start with two blanks.
  EXPECT_EQ(Run({"list"}).out,
            "Trusted Zelvo servers:\n  https://a.example\n* \33[1;32mhttps://b.example\33[0m\n  https://c.example/\n");
  // Both runs sent only the first request, one each, and no reload.
  EXPECT_EQ(agent_->Requests(), (std::vector<Bytes>{{142}, {142}})) << "no reload after a listing";
}

TEST_F(ServerTest, ListWithoutFileOrWithABrokenOne) {
  // A missing configuration file is not an error and lists nothing.
  RunResult none = Run({"list"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "No trusted Zelvo servers\n");
  mkdir((dir_.Path() + "/conf").c_str(), 0755);
  // An empty file, unlike a missing one, counts as broken: reading it ends in EOF, and the command
  // exits with 1.
  WriteFile(config_, "");
  RunResult broken = Run({"list"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err, "Failed to read configuration file '" + config_ + "': EOF\n");
}

TEST_F(ServerTest, SetAndRemoveRewriteTheFileThenReload) {
  struct Case {
    std::string input, sub, url, golden, out;
  };
  const Case cases[] = {
      {"three.json", "set", "https://c.example/", "three-set-c.golden", "Selected server 'https://c.example/'\n"},
      {"three.json", "remove", "https://a.example", "three-remove-a.golden", "Removed server 'https://a.example'\n"},
      {"one.json", "remove", "https://a.example", "one-remove.golden", "Removed server 'https://a.example'\n"},
  };
  for (const Case& c : cases) {
    // SetUp is called by hand to get a fresh agent with an empty request log, while the temporary
    // folder carries over and UseConfig overwrites the file.
    SetUp();
    UseConfig(c.input);
    RunResult r = Run({c.sub, c.url});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // The whole rewritten file must equal the golden file byte for byte, which covers layout and
    // order as well as content.
    EXPECT_EQ(ReadFile(config_), ReadFile(Testdata(c.golden))) << c.golden;
    // Exactly one reload follows the first request, naming config_.
    EXPECT_EQ(Changes(), std::vector<Bytes>{Reload()});
  }
}

TEST_F(ServerTest, RefusalsLeaveTheFileAndSendNoReload) {
  UseConfig("three.json");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"set", "https://c.example"}, "Unknown Zelvo server 'https://c.example'\n"},
      {{"remove", "https://nowhere"}, "Unknown Zelvo server 'https://nowhere'\n"},
      {{"set"}, "Missing url\n"},
      {{"remove", "a", "b"}, "Missing url\n"},
      {{"probe"}, "Missing url\n"},
      {{"probe", "http://a.example"}, "Invalid url 'http://a.example'\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Each failing case sends only the first request and never a reload.
    EXPECT_TRUE(Changes().empty());
  }
  // Checked once after all cases, since UseConfig ran only before the loop.
  EXPECT_EQ(ReadFile(config_), ReadFile(Testdata("three.json")));
}

TEST_F(ServerTest, ReloadFailureIsReportedAfterTheChange) {
  UseConfig("three.json");
  // Only the reload fails; the scripted agent still answers the first request normally.
  reload_reply_ = Failure("Failed to read configuration file");
  RunResult r = Run({"set", "https://c.example/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to reload agent config: Failed to read configuration file\n");
  // The file already holds the change when the reload fails, so the failure is reported but not
  // undone.
  EXPECT_EQ(ReadFile(config_), ReadFile(Testdata("three-set-c.golden")));
}

TEST_F(ServerTest, WriteFailureLeavesTheFileAndSendsNoReload) {
  UseConfig("three.json");
  // No file may grow past 0 bytes (the signal that would end the program
  // ignored, so the write fails instead); reading is not affected.
  RunResult r =
      RunTool({"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" server set https://c.example/", CtlBinary()},
              {{"SSH_AUTH_SOCK", agent_->Path()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Failed to write configuration file '" + config_ + "': ")) << r.err;
  // The original content survives a failed write, so the file is neither emptied nor left partly
  // written.
  EXPECT_EQ(ReadFile(config_), ReadFile(Testdata("three.json")));
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ServerTest, StatusFailureStopsTheCommand) {
  agent_.reset();
  // Every request fails, the first one included, so the command stops before it reads any
  // configuration file.
  agent_ = std::make_unique<ScriptedAgent>(dir_.Path() + "/agent.sock", [](const Bytes&) { return Failure("busy"); });
  RunResult r = Run({"list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Failed to request agent status: busy\n");
}

TEST_F(ServerTest, AgentOfAnotherUserMayNotHaveItsFileRewritten) {
  // Starting a process under another uid and chowning need root, so without it the test is skipped
  // rather than failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run an agent as another user";
  UseConfig("three.json");
  const std::string shared = dir_.Path() + "/shared";
  // chmod follows mkdir because the umask may clear bits of mkdir's mode, and uid 65534 has to
  // create its socket here.
  mkdir(shared.c_str(), 0777);
  chmod(shared.c_str(), 0777);
  // The temporary folder must be traversable by the other user for it to reach the shared folder
  // and the configuration file.
  chmod(dir_.Path().c_str(), 0755);
  const std::string sock = shared + "/agent.sock";
  ::zelvo::testing::Daemon other;
  ASSERT_TRUE(
      other
          .Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                  std::string(ZELVO_SOURCE_DIR) + "/zelvo-agent-ctl/testclient/other_user_agent.py", sock, config_},
                 dir_.Path() + "/other.log")
          .has_value());
  // If the socket never appears, the other agent's log is printed to show why.
  ASSERT_TRUE(::zelvo::testing::WaitForFile(sock, std::chrono::seconds(10))) << ReadFile(dir_.Path() + "/other.log");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"set", "https://c.example/"},
                                               {"remove", "https://a.example"},
                                               {"probe", "https://127.0.0.1:1"}}) {
    RunResult r = RunCtl({"server", args[0], args[1]}, {{"SSH_AUTH_SOCK", sock}});
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "");
    // The text names the agent's uid and the caller's, which is 0 since the test runs as root.
    EXPECT_EQ(r.err, "Refusing to change the configuration: the agent at SSH_AUTH_SOCK runs as user 65534, not as 0\n");
  }
  EXPECT_EQ(ReadFile(config_), ReadFile(Testdata("three.json")));
  // Listing changes nothing and stays allowed.
  EXPECT_EQ(RunCtl({"server", "list"}, {{"SSH_AUTH_SOCK", sock}}).exit_code, 0);
}

TEST(CertificateInfoTest, BlockAndFingerprints) {
  // An immediately invoked lambda turns the file's bytes into Bytes for the parser.
  auto cert = secsh::crypto::ParseX509Certificate([] {
    const std::string der = ReadFile(std::string(ZELVO_SOURCE_DIR) + "/zelvo-agent-util/testdata/cert.der");
    return Bytes(der.begin(), der.end());
  }());
  ASSERT_TRUE(cert.has_value());
  // openssl x509 -noout -fingerprint -sha1 / -sha256 give the same digests with ":".
  const auto prints = computeCertificateFingerPrint(*cert);
  // 20 SHA-1 bytes at three characters each ("AB ") give 60, and 32 SHA-256 bytes give 96.
  ASSERT_EQ(prints.at("SHA1").size(), 60u);
  ASSERT_EQ(prints.at("SHA256").size(), 96u);
  RunResult sha1 = RunTool({"openssl", "x509", "-inform", "der", "-in",
                            std::string(ZELVO_SOURCE_DIR) + "/zelvo-agent-util/testdata/cert.der", "-noout",
                            "-fingerprint", "-sha1"});
  // openssl prints "sha1 Fingerprint=AB:CD:...\n". The text after "=" is kept, pop_back drops the
  // line end, and colons become blanks; the trailing blank is then added to match the tool.
  std::string want = sha1.out.substr(sha1.out.find('=') + 1);
  want.pop_back();
  for (char& c : want) c = c == ':' ? ' ' : c;
  EXPECT_EQ(prints.at("SHA1"), want + " ");
  EXPECT_EQ(formatCertificateTime(1797402674), "2026-12-16 06:31:14 +0000 UTC");
}

// An openssl s_server with a certificate made for the test.
class ProbeTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    mkdir((dir_.Path() + "/conf").c_str(), 0755);
  }
  // A self-signed certificate for 127.0.0.1 with `subject`.
  void MakeCertificate(const std::string& subject) {
    RunResult made = RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                              "-nodes", "-utf8", "-subj", subject, "-addext", "subjectAltName=IP:127.0.0.1", "-days",
                              "2", "-keyout", dir_.Path() + "/key.pem", "-out", dir_.Path() + "/cert.pem"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  void StartServer() {
    // The port is taken as free before s_server binds it, and WaitForPort then waits until it
    // accepts.
    port_ = ::zelvo::testing::FreePort();
    ASSERT_TRUE(s_server_
                    .Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                            dir_.Path() + "/cert.pem", "-key", dir_.Path() + "/key.pem", "-www", "-quiet"},
                           dir_.Path() + "/s_server.log")
                    .has_value());
    ASSERT_TRUE(::zelvo::testing::WaitForPort(port_, std::chrono::seconds(10)));
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // A configuration file that trusts URL() with `pem` pinned.
  std::string PinnedConfig(const std::string& pem) const {
    std::string escaped;
    // Only line ends are escaped, which suffices for PEM text and for the plain strings the tests
    // pass; a quote or backslash would break the JSON.
    for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "{\"trusted_servers\": [{\"url\": \"" + URL() + "\", \"tls_cert\": \"" + escaped + "\"}]}\n";
  }

  int port_ = 0;
  ::zelvo::testing::Daemon s_server_;
};

TEST_F(ProbeTest, UnknownAuthorityAddedOnYes) {
  MakeCertificate("/CN=127.0.0.1/O=Probe Test");
  StartServer();
  // Both trailing slashes are removed, as the stored URL shows. The blanks around "y" show that
  // the answer is accepted with surrounding blanks.
  RunResult r = Run({"probe", URL() + "//"}, "  y \n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string head = "1 rawCerts, 0 verifiedChains\nZelvo server '" + URL() +
                           "' certificate is untrusted\nServer TLS certificate:\n  Issuer\tCN=127.0.0.1, O=Probe Test\n"
                           "  Subject\tCN=127.0.0.1, O=Probe Test\n  Serial\t";
  EXPECT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_NE(r.out.find("  Fingerprints\n    SHA1    \t"), std::string::npos);
  // The certificate block ends with the SHA256 line's trailing blank and an empty line, and the
  // question has no line end since the answer follows on it.
  EXPECT_TRUE(r.out.ends_with(" \n\nWould you like to add this server to trusted servers? Y/N: ")) << r.out;
  const std::string config = ReadFile(config_);
  EXPECT_NE(config.find("\"url\": \"" + URL() + "\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"tls_cert\": \"-----BEGIN CERTIFICATE-----\\n"), std::string::npos);
  EXPECT_EQ(Changes(), std::vector<Bytes>{Reload()});

  // Probed again, the pinned certificate matches: marked trusted, moved to the front.
  SetUp();
  RunResult again = Run({"probe", URL()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "1 rawCerts, 0 verifiedChains\nZelvo server '" + URL() + "' TLS certificate has been marked as trusted\n");
  EXPECT_EQ(Changes(), std::vector<Bytes>{Reload()});
}

TEST_F(ProbeTest, AnswersNoYesWordAndEndOfInput) {
  MakeCertificate("/CN=127.0.0.1");
  StartServer();
  const std::string question = "Would you like to add this server to trusted servers? Y/N: ";
  // Declining still sends the reload and creates no file.
  RunResult no = Run({"probe", URL()}, "n\n");
  EXPECT_EQ(no.exit_code, 0) << no.err;
  EXPECT_TRUE(no.out.ends_with(question));
  EXPECT_EQ(access(config_.c_str(), F_OK), -1) << "nothing written";
  EXPECT_EQ(Changes(), std::vector<Bytes>{Reload()});

  SetUp();
  // "yes" is not taken as an answer, so the question is asked again and "N" then declines.
  RunResult yes_word = Run({"probe", URL()}, "yes\nN\n");
  EXPECT_EQ(yes_word.exit_code, 0);
  EXPECT_TRUE(yes_word.out.ends_with(question + question));

  SetUp();
  // Input without a line end and without a valid answer ends in a read error: exit 1 and no
  // reload.
  RunResult eof = Run({"probe", URL()}, "maybe");
  EXPECT_EQ(eof.exit_code, 1);
  EXPECT_EQ(eof.err, "Failed to read user response\n");
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ProbeTest, TrustedByTheSystemAnchors) {
  MakeCertificate("/CN=127.0.0.1");
  StartServer();
  // SSL_CERT_FILE makes the self-signed certificate a trust anchor, so the chain verifies and no
  // certificate block is shown.
  RunResult r = Run({"probe", URL()}, "Y\n", {{"SSL_CERT_FILE", dir_.Path() + "/cert.pem"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1 rawCerts, 1 verifiedChains\nZelvo server '" + URL() +
                       "' uses trusted TLS certificate\nWould you like to add this server to trusted servers? Y/N: ");
  // The new entry holds only the URL: a verified server is stored without tls_cert.
  EXPECT_NE(ReadFile(config_).find("{\n      \"url\": \"" + URL() + "\"\n    }"), std::string::npos)
      << ReadFile(config_);
}

TEST_F(ProbeTest, PinnedCertificateMismatchAborts) {
  MakeCertificate("/CN=127.0.0.1");
  StartServer();
  // pinned.pem is a different certificate, issued to CN=zelvo.example, as the Trusted certificate
  // block shows.
  const std::string file = PinnedConfig(ReadFile(Testdata("pinned.pem")));
  struct Case {
    std::map<std::string, std::string> env;
    std::string server_side;
  };
  const Case cases[] = {
      // Another certificate than the pinned one.
      {{}, "Server TLS certificate:\n  Issuer\tCN=127.0.0.1\n"},
      // The certificate now verifies against the system's anchors: none is taken.
      {{{"SSL_CERT_FILE", dir_.Path() + "/cert.pem"}},
       "verifiedChains\nServer TLS certificate:\n  no certificate\nTrusted certificate:\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    WriteFile(config_, file);
    RunResult r = Run({"probe", URL()}, "", c.env);
    EXPECT_EQ(r.exit_code, 1);
    // Both cases abort with exit 1, leave the file as written and send no reload.
    EXPECT_EQ(r.err, "Zelvo server '" + URL() + "' TLS certificate does not match trusted certificate\nAborting\n");
    EXPECT_NE(r.out.find(c.server_side), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nTrusted certificate:\n  Issuer\tCN=zelvo.example\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(config_), file);
    EXPECT_TRUE(Changes().empty());
  }
}

TEST_F(ProbeTest, KnownServerWhoseCertificateNowVerifies) {
  MakeCertificate("/CN=127.0.0.1");
  StartServer();
  const std::string other = "{\n      \"url\": \"https://other.example\"\n    }";
  const std::string mine = "{\n      \"url\": \"" + URL() + "\"\n    }";
  // The server is already listed without a certificate, second after another entry.
  WriteFile(config_, "{\"trusted_servers\": [{\"url\": \"https://other.example\"}, {\"url\": \"" + URL() + "\"}]}\n");
  RunResult r = Run({"probe", URL()}, "", {{"SSL_CERT_FILE", dir_.Path() + "/cert.pem"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "1 rawCerts, 1 verifiedChains\nZelvo server '" + URL() + "' TLS certificate has been marked as trusted\n");
  const std::string config = ReadFile(config_);
  ASSERT_NE(config.find(mine), std::string::npos) << config;
  // The probed entry now comes before the other one, still without tls_cert.
  EXPECT_LT(config.find(mine), config.find(other)) << "moved to the front: " << config;
  EXPECT_EQ(Changes(), std::vector<Bytes>{Reload()});
}

TEST_F(ProbeTest, StoredCertificateThatDoesNotDecode) {
  MakeCertificate("/CN=127.0.0.1");
  StartServer();
  // The tls_cert value is not PEM, so decoding fails before anything is shown or asked.
  const std::string file = PinnedConfig("not a PEM text");
  WriteFile(config_, file);
  RunResult r = Run({"probe", URL()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Failed to decode stored Zelvo server '" + URL() + "' TLS certificate\n");
  EXPECT_EQ(ReadFile(config_), file);
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ProbeTest, StatusWithoutAFileNameUsesTheDefaultFile) {
  MakeCertificate("/CN=127.0.0.1");
  StartServer();
  // With the eight-string status, the tool falls back to .zelvo/agent.json under the home folder
  // of the calling user.
  status_names_config_ = false;
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Declined, so nothing is written; the reload names the file that was read.
  RunResult r = Run({"probe", URL()}, "n\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto all = agent_->Requests();
  ASSERT_EQ(all.size(), 2u);
  // The second request carries the default path even though nothing was written.
  EXPECT_EQ(all[1], Request(192, {std::string(pw->pw_dir) + "/.zelvo/agent.json"}));
}

TEST_F(ProbeTest, ControlCharactersInNamesAreEscaped) {
  // The subject carries control bytes and multibyte sequences; the expected output shows each of
  // them, and CR as well, printed as \xNN per byte so that none reaches the terminal raw.
  MakeCertificate("/CN=127.0.0.1\x1b[2J\r\xe2\x80\xae/O=Evil\x07\xc2\x9b\xe2\x81\xa6");
  StartServer();
  RunResult r = Run({"probe", URL()}, "n\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  Subject\tCN=127.0.0.1\\x1b[2J\\x0d\\xe2\\x80\\xae, O=Evil\\x07\\xc2\\x9b\\xe2\\x81\\xa6\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos);
}

// In a shared configuration folder another user's link, or another user's
// file, must not make a change of the server list rewrite a file of the
// link's choosing or hand the user's list to that user.
TEST_F(ProbeTest, ChangesGoOnlyThroughLinksOfTheUserOrRootIntoAFileOfTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  // The other owner for the planted link or file; it matches the uid the earlier test's agent runs
  // as.
  constexpr uid_t kOther = 65534;
  MakeCertificate("/CN=127.0.0.1");
  StartServer();
  const std::string conf = dir_.Path() + "/conf", precious = dir_.Path() + "/precious.json";
  // 01777 makes conf world-writable with the sticky bit, the shared folder in which another user
  // could plant entries.
  ASSERT_EQ(chmod(conf.c_str(), 01777), 0);
  const std::string original = ReadFile(Testdata("three.json"));
  const struct {
    std::string name;
    bool link;
    std::string err;
  } kinds[] = {
      {"another user's link", true,
       "Failed to read configuration file '" + config_ + "': open " + config_ + ": symbolic link " + config_ +
           " belongs to another user\n"},
      {"another user's file", false,
       "Failed to write configuration file '" + config_ + "': open " + config_ + ": owned by another user\n"},
  };
  for (const auto& kind : kinds) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", "https://c.example/"}, {"remove", "https://a.example"}, {"probe", URL()}}) {
      SCOPED_TRACE(kind.name + ", " + args[0]);
      SetUp();
      // The previous iteration's link or file is removed first, so symlink and WriteFile start
      // from an empty name.
      unlink(config_.c_str());
      WriteFile(precious, original);
      if (kind.link) {
        ASSERT_EQ(symlink(precious.c_str(), config_.c_str()), 0);
        // lchown changes the owner of the link itself, not of precious.json it points to.
        ASSERT_EQ(lchown(config_.c_str(), kOther, kOther), 0);
      } else {
        WriteFile(config_, original, 0644);
        ASSERT_EQ(chown(config_.c_str(), kOther, kOther), 0);
      }
      RunResult r = Run(args, "y\n");
      EXPECT_EQ(r.exit_code, 1) << r.out;
      // A link of another user already fails on reading; a file of another user is read but
      // refused on writing.
      EXPECT_TRUE(r.err.ends_with(kind.err)) << r.err;
      EXPECT_EQ(ReadFile(precious), original);
      EXPECT_EQ(ReadFile(config_), original);
      struct stat st {};
      ASSERT_EQ(lstat(config_.c_str(), &st), 0);
      // Owner and kind of the entry are unchanged, so the tool neither replaced the link nor took
      // over the file.
      EXPECT_EQ(st.st_uid, kOther);
      EXPECT_EQ(S_ISLNK(st.st_mode), kind.link);
      EXPECT_TRUE(Changes().empty());
    }
  }
  // Through a link of the user the change goes to the file it names.
  SetUp();
  unlink(config_.c_str());
  WriteFile(precious, original);
  ASSERT_EQ(symlink(precious.c_str(), config_.c_str()), 0);
  // The link is now root's own, the test's user, so the change is allowed.
  RunResult r = Run({"set", "https://c.example/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(precious), ReadFile(Testdata("three-set-c.golden")));
  // Only the link remains in conf: the rewrite went through it into precious.json and left no
  // other file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(conf), std::filesystem::directory_iterator()), 1);
}

// The decimal text of a hexadecimal number of any length.
std::string hexToDecimal(const std::string& hex) {
  // Digits are kept as a little-endian base-10 array, so each hex digit multiplies the number by
  // 16 and adds itself; std::stoi throws on a character that is not hex.
  std::vector<int> digits = {0};  // least significant first
  for (char h : hex) {
    int carry = std::stoi(std::string(1, h), nullptr, 16);
    for (int& d : digits) {
      const int v = d * 16 + carry;
      d = v % 10;
      carry = v / 10;
    }
    // Example "FF": after the first F, digits {5,1}; the second gives 5*16+15=95 (5, carry 9),
    // then 1*16+9=25 (5, carry 2), and then 2 is pushed, so {5,5,2} reads as "255".
    for (; carry > 0; carry /= 10) digits.push_back(carry % 10);
  }
  std::string out;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(static_cast<char>('0' + *it));
  return out;
}

TEST_F(ProbeTest, CertificateBlockAgreesWithOpenssl) {
  MakeCertificate("/C=NL/O=Probe Test/OU=Ops/CN=127.0.0.1");
  StartServer();
  RunResult r = Run({"probe", URL()}, "n\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // One fact a line, "name=value", as openssl prints them.
  RunResult facts = RunTool({"openssl", "x509", "-in", dir_.Path() + "/cert.pem", "-noout", "-issuer", "-subject",
                             "-serial", "-startdate", "-enddate", "-nameopt", "sep_comma_plus_space", "-dateopt",
                             "iso_8601", "-fingerprint", "-sha1"});
  RunResult sha256 =
      RunTool({"openssl", "x509", "-in", dir_.Path() + "/cert.pem", "-noout", "-fingerprint", "-sha256"});
  ASSERT_EQ(facts.exit_code, 0) << facts.err;
  std::map<std::string, std::string> fact;
  for (const std::string& line : ::zelvo::testing::NonEmptyLines(facts.out + sha256.out)) {
    const size_t eq = line.find('=');
    // Only the first "=" splits a line, so the "=" signs inside issuer and subject stay in the
    // value.
    fact[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const auto date = [](std::string iso) { return iso.substr(0, iso.size() - 1) + " +0000 UTC"; };  // drops "Z"
  const auto print = [](std::string hex) {
    for (char& c : hex) c = c == ':' ? ' ' : c;
    return hex + " ";
  };
  // The expected block is rebuilt field by field: the serial is converted from hex to decimal and
  // fingerprints use blanks, with the block ending in an empty line.
  const std::string block = "Server TLS certificate:\n  Issuer\t" + fact["issuer"] + "\n  Subject\t" + fact["subject"] +
                            "\n  Serial\t" + hexToDecimal(fact["serial"]) + "\n  Not Before\t" +
                            date(fact["notBefore"]) + "\n  Not After\t" + date(fact["notAfter"]) +
                            "\n  Fingerprints\n    SHA1    \t" + print(fact["sha1 Fingerprint"]) + "\n    SHA256  \t" +
                            print(fact["sha256 Fingerprint"]) + "\n\n";
  EXPECT_EQ(fact["subject"], "C=NL, O=Probe Test, OU=Ops, CN=127.0.0.1");
  EXPECT_NE(r.out.find(block), std::string::npos) << r.out << "\nwant:\n" << block;
}

TEST_F(ProbeTest, TcpOnlyAndNothingListening) {
  // A port that accepts and hangs up speaks neither HTTP nor TLS.
  const LoopbackListener listener = ListenOnLoopback(8);
  const int fd = listener.fd;
  ASSERT_GE(fd, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port);
  // The closer thread accepts and at once closes each connection, so the TLS handshake fails, not
  // the connect.
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      const int c = accept(fd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  });
  RunResult tcp = Run({"probe", url});
  stop = true;
  // stop is set first, and shutdown then wakes the blocked accept so the loop sees it and join
  // returns.
  shutdown(fd, SHUT_RDWR);
  closer.join();
  close(fd);
  EXPECT_EQ(tcp.exit_code, 1);
  EXPECT_EQ(tcp.err, "Failed to probe Zelvo server '" + url + "' certificate\n");

  SetUp();
  // Nothing listens on a port that is merely free, so the connection is refused, with the same
  // message as the failed handshake.
  const std::string closed = "https://127.0.0.1:" + std::to_string(::zelvo::testing::FreePort());
  RunResult none = Run({"probe", closed});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "Failed to probe Zelvo server '" + closed + "' certificate\n");
  EXPECT_TRUE(Changes().empty());
}

}  // namespace
}  // namespace zelvo::ctl::testing
