// The agent daemon zelvo-agent, driven by real SSH clients (OpenSSH and
// PuTTY tools) against the fake Zelvo server and a private sshd on 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/secsh/agent/agent-protocol.h"
#include "lib/secsh/openssh_certificate.h"
#include "lib/secsh/public_key.h"
#include "lib/utils/encoding/base64.h"
#include "tests/fake-server/fake_server.h"
#include "tests/integration/agent_conn.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/shared_world.h"
#include "tests/support/sshd.h"
#include "tests/support/wire.h"

namespace zelvo::itest {
namespace {

using testing::Daemon;
using testing::FreePort;
using testing::HaveTool;
using testing::NonEmptyLines;
using testing::PrivateSshd;
using testing::ReadFile;
using testing::RunResult;
using testing::RunTool;
using testing::TempDir;
using testing::TestUserName;
using testing::WaitForFile;
using testing::WaitForPort;
using testing::WaitForSocket;
using testing::WriteFile;
using namespace std::chrono_literals;

// Pads the unpadded base64 to a multiple of four characters, as in ssh-add -L lines. A 5-byte blob
// gives 7 characters, then one '='.
std::string b64(const Bytes& b) {
  std::string s = misc::RawStdEncoding.EncodeToString(b);
  while (s.size() % 4) s.push_back('=');
  return s;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// An SSH key blob starts with its type name as a string. The result is empty when that string
// cannot be read.
std::string keyType(const Bytes& blob) {
  secsh::Reader in(blob);
  auto t = secsh::DecodeDataView(in);
  return t ? std::string(secsh::AsText(*t)) : std::string();
}

// What the whole suite shares: one fake server, one agent, one sshd.
struct Env {
  std::string skip;  // why the suite cannot run here (a missing tool)
  std::string error;
  // Declared before agent and sshd, so it is destroyed after both of them, because members are
  // destroyed in reverse order.
  std::unique_ptr<testing::FakeServer> fake;
  TempDir dir;
  Daemon agent;
  PrivateSshd sshd;
  int ssh_port = 0;
  // Path of the agent's Unix socket inside dir.
  std::string sock;
  // The local account that sshd logs in, set from TestUserName once the certificate has been read.
  std::string user;
  // The answer: the certificate, the principal keys, the ephemeral key last.
  std::vector<Identity> ids;
  // Public key files handed to ssh and ssh-keygen. sshArgs treats cert_file as a special case.
  std::string cert_file, principal_file, ephemeral_file;
  std::string cert_line, principal_line, ephemeral_line;
  // Parallel vectors: principal_files[i] holds principal_lines[i], one for each key between the
  // certificate and the ephemeral key.
  std::vector<std::string> principal_files, principal_lines;
  // The second field of ssh-keygen -l on sshd's host key, passed to plink -hostkey.
  std::string host_fingerprint;

  std::string path(const std::string& name) const { return dir.Path() + "/" + name; }
  std::string agentLog() const { return ReadFile(path("agent.log")); }
  std::string sshdLog() const { return sshd.Log(); }
  // What a log gained since `mark` (its earlier size).
  static std::string since(const std::string& log, size_t mark) { return mark < log.size() ? log.substr(mark) : ""; }
  // SSH_AUTH_SOCK points every tool at this agent. DISPLAY is emptied here, and the askpass case
  // sets it back to ":0".
  std::map<std::string, std::string> agentEnv() const { return {{"SSH_AUTH_SOCK", sock}, {"DISPLAY", ""}}; }

  // The options keep ssh to this test: no user config, no prompts, no known-hosts record for the
  // fresh host key, errors only, and public-key login through the agent socket. An empty
  // identity_file lets ssh offer every agent key.
  std::vector<std::string> sshArgs(const std::string& identity_file) const {
    std::vector<std::string> a = {"ssh",
                                  "-F",
                                  "none",
                                  "-p",
                                  std::to_string(ssh_port),
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-o",
                                  "LogLevel=ERROR",
                                  "-o",
                                  "PreferredAuthentications=publickey",
                                  "-o",
                                  "IdentityAgent=" + sock,
                                  "-o",
                                  "ConnectTimeout=10"};
    // A certificate goes with the public key it certifies; ssh then signs
    // with the agent's key of that name.
    if (identity_file == cert_file) {
      // IdentitiesOnly keeps ssh from offering other agent keys first.
      a.insert(a.end(), {"-o", "IdentitiesOnly=yes", "-o", "IdentityFile=" + ephemeral_file, "-o",
                         "CertificateFile=" + cert_file});
    } else if (!identity_file.empty()) {
      a.insert(a.end(), {"-o", "IdentitiesOnly=yes", "-o", "IdentityFile=" + identity_file});
    }
    a.insert(a.end(), {user + "@127.0.0.1"});
    return a;
  }

  // Each step stops at its first failure and leaves its reason in skip or error.
  void setUp() {
    // A missing tool is a reason to skip, not a failure.
    for (const char* tool : {"ssh", "ssh-add", "ssh-keygen", "/usr/sbin/sshd", "/usr/bin/python3"}) {
      if (!HaveTool(tool)) {
        skip = std::string(tool) + " is not installed";
        return;
      }
    }
    if (dir.Path().empty()) {
      error = "no temporary directory";
      return;
    }
    auto started = testing::FakeServer::Start();
    if (!started) {
      error = "fake server: " + started.error().Message();
      return;
    }
    fake = std::move(*started);

    sock = path("agent.sock");
    // The agent is pointed at the fake server's URL and trusts its CA file. Its config and AWS
    // credentials paths are inside dir.
    if (auto st = agent.Start(
            {ZELVO_AGENT_BIN, "-d", "-s", "-a", sock, "-config", path("agent.json"), "-aws-credentials-file",
             path("aws-credentials"), "-zelvo", fake->BaseURL(), "-tls-cert", fake->CaCertFile()},
            path("agent.log"));
        !st) {
      error = st.error().Message();
      return;
    }
    // The agent counts as ready once its socket exists, waiting up to 60 s.
    if (!WaitForSocket(sock, 60s)) {
      error = "agent socket did not appear: " + agentLog();
      return;
    }

    // Log in through the agent protocol, as the control program would.
    AgentConn conn;
    if (auto st = conn.Connect(sock); !st) {
      error = "connect: " + st.error().Message();
      return;
    }
    // The message type byte, then the user and the password as SSH strings.
    Bytes login{agent::SSH2_AGENTC_LOGIN};
    secsh::EncodeData(login, std::string_view("alice"));
    secsh::EncodeData(login, std::string_view("alice-password"));
    auto reply = conn.Call(login);
    // Only these exact five bytes count as a successful login; anything else fails the set-up with
    // the agent log.
    if (!reply || *reply != Bytes({6, 0, 0, 0, 0})) {
      error = "login failed: " + agentLog();
      return;
    }
    auto answer = conn.Call({agent::SSH2_AGENTC_REQUEST_IDENTITIES});
    if (!answer) {
      error = "identities: " + answer.error().Message();
      return;
    }
    auto ids_or = ParseIdentities(*answer);
    // Fewer than four identities is taken as a failed set-up; the listing test expects exactly
    // four.
    if (!ids_or || ids_or->size() < 4) {
      error = "identities answer unexpected: " + agentLog();
      return;
    }
    ids = *ids_or;

    // The server's certificate names the CA that sshd must trust and the principals it may log in as.
    auto cert = secsh::DecodeOpenSshCertificate(ids[0].blob, "", "", "");
    if (!cert) {
      error = "certificate: " + cert.error().Message();
      return;
    }
    // The CA key is serialized to a blob and written as an OpenSSH public key line, the type and
    // then the base64.
    auto ca_blob = (*cert)->SignatureKey->Serialize();
    if (!ca_blob) {
      error = "CA key: " + ca_blob.error().Message();
      return;
    }
    WriteFile(path("user_ca.pub"), keyType(*ca_blob) + " " + b64(*ca_blob) + "\n");
    std::string principals;
    // One principal per line, the format that AuthorizedPrincipalsFile reads.
    for (const auto& p : (*cert)->ValidPrincipals) principals += p + "\n";
    WriteFile(path("principals"), principals);
    user = TestUserName();

    // The clients' own view of the agent's keys, one public key file each.
    RunResult listed = RunTool({"ssh-add", "-L"}, agentEnv());
    auto key_lines = NonEmptyLines(listed.out);
    // ssh-add -L must list as many keys as the protocol answer, so the indices line up with ids.
    if (listed.exit_code != 0 || key_lines.size() != ids.size()) {
      error = "ssh-add -L: " + listed.err;
      return;
    }
    cert_line = key_lines[0];
    principal_line = key_lines[1];
    // The first line is the certificate and the last the ephemeral key; the lines between are
    // principal keys.
    ephemeral_line = key_lines.back();
    cert_file = path("cert.pub");
    principal_file = path("principal.pub");
    ephemeral_file = path("ephemeral.pub");
    WriteFile(cert_file, cert_line + "\n");
    WriteFile(ephemeral_file, ephemeral_line + "\n");
    // With four lines, i runs over 1 and 2, giving principal1.pub and principal2.pub.
    for (size_t i = 1; i + 1 < key_lines.size(); ++i) {
      principal_lines.push_back(key_lines[i]);
      principal_files.push_back(path("principal" + std::to_string(i) + ".pub"));
      WriteFile(principal_files.back(), key_lines[i] + "\n");
    }
    // principal_file ends up as the first principal key's file.
    principal_file = principal_files[0];
    WriteFile(principal_file, principal_line + "\n");
    std::string authorized;
    for (const auto& l : principal_lines) authorized += l + "\n";
    // authorized_keys lists the principal keys only, without the certificate or the ephemeral key.
    WriteFile(path("authorized_keys"), authorized);

    startSshd();
  }

  void startSshd() {
    // sshd gets a new free port each time it starts. The returned error string is empty on
    // success.
    ssh_port = FreePort();
    error = sshd.Start(dir.Path(), ssh_port,
                       {"TrustedUserCAKeys " + path("user_ca.pub"), "AuthorizedPrincipalsFile " + path("principals"),
                        "LogLevel VERBOSE"});
    if (!error.empty()) return;
    RunResult fp = RunTool({"ssh-keygen", "-l", "-E", "sha256", "-f", sshd.HostKey() + ".pub"});
    auto fields = NonEmptyLines(fp.out);
    if (!fields.empty()) {
      std::istringstream f(fields[0]);
      std::string bits;
      // ssh-keygen -l prints the bits, the fingerprint, the comment and the type; the second field
      // is the SHA256 fingerprint.
      f >> bits >> host_fingerprint;
    }
  }
};

// The shared Env, handed by address to the suite template; the tests read it through env.
Env* env = nullptr;

class AgentClients : public testing::SharedWorldSuite<Env, &env> {};

TEST_F(AgentClients, SshAddListsCertificatePrincipalKeysAndEphemeralKey) {
  const size_t n = env->ids.size();
  ASSERT_EQ(n, 4u);  // the fake server reports one certificate and two principal keys
  EXPECT_EQ(keyType(env->ids[0].blob), "ssh-rsa-cert-v01@openssh.com");
  EXPECT_EQ(env->ids[0].comment, "Zelvo SSH certificate");
  EXPECT_EQ(keyType(env->ids[1].blob), "ssh-rsa");
  EXPECT_EQ(keyType(env->ids[2].blob), "ecdsa-sha2-nistp256");
  EXPECT_EQ(keyType(env->ids[3].blob), "ssh-rsa");

  RunResult l = RunTool({"ssh-add", "-l"}, env->agentEnv());
  ASSERT_EQ(l.exit_code, 0) << l.err;
  auto listed = NonEmptyLines(l.out);
  ASSERT_EQ(listed.size(), n) << l.out;
  // ssh-add -l keeps the answer's order and labels each key with its comment and its type.
  EXPECT_TRUE(contains(listed[0], "Zelvo SSH certificate (RSA-CERT)")) << listed[0];
  EXPECT_TRUE(contains(listed[1], env->ids[1].comment + " (RSA)")) << listed[1];
  EXPECT_TRUE(contains(listed[2], env->ids[2].comment + " (ECDSA)")) << listed[2];
  EXPECT_TRUE(contains(listed[3], "(RSA)")) << listed[3];

  // ssh-add -L prints exactly the blobs and comments of the answer.
  RunResult big_l = RunTool({"ssh-add", "-L"}, env->agentEnv());
  ASSERT_EQ(big_l.exit_code, 0) << big_l.err;
  auto key_lines = NonEmptyLines(big_l.out);
  ASSERT_EQ(key_lines.size(), n);
  // The server issues a fresh certificate for every identities request; the
  // other keys come back byte for byte.
  EXPECT_TRUE(key_lines[0].starts_with("ssh-rsa-cert-v01@openssh.com AAAA")) << key_lines[0];
  EXPECT_TRUE(key_lines[0].ends_with(" Zelvo SSH certificate")) << key_lines[0];
  for (size_t i = 1; i < n; ++i) {
    std::string want = keyType(env->ids[i].blob) + " " + b64(env->ids[i].blob);
    // A key with no comment is listed as its type and base64 only.
    if (!env->ids[i].comment.empty()) want += " " + env->ids[i].comment;
    EXPECT_EQ(key_lines[i], want);
  }
}

TEST_F(AgentClients, SshLogsInWithTheCertificate) {
  // Only the part of the sshd log written after this mark is searched, so earlier logins cannot
  // satisfy the checks.
  const size_t mark = env->sshdLog().size();
  auto args = env->sshArgs(env->cert_file);
  args.push_back("echo login-by-cert");
  RunResult r = RunTool(args, env->agentEnv());
  ASSERT_EQ(r.exit_code, 0) << r.err << env->sshdLog();
  EXPECT_EQ(r.out, "login-by-cert\n");
  const std::string log = Env::since(env->sshdLog(), mark);
  EXPECT_TRUE(contains(log, "Accepted publickey for " + env->user + " from 127.0.0.1")) << log;
  // RSA-CERT in sshd's log shows that the certificate, not a plain key, was accepted.
  EXPECT_TRUE(contains(log, "RSA-CERT")) << log;
}

TEST_F(AgentClients, SshLogsInWithThePrincipalKeySignedByTheServer) {
  // Emptied first, so the /sign entry checked below can only come from this login.
  env->fake->ClearRequestLog();
  const size_t mark = env->sshdLog().size();
  auto args = env->sshArgs(env->principal_file);
  args.push_back("echo login-by-principal");
  RunResult r = RunTool(args, env->agentEnv());
  ASSERT_EQ(r.exit_code, 0) << r.err << env->sshdLog();
  EXPECT_EQ(r.out, "login-by-principal\n");
  const auto key = secsh::DecodePublicKey(env->ids[1].blob, "", "", "");
  ASSERT_TRUE(key.has_value());
  const std::string log = Env::since(env->sshdLog(), mark);
  EXPECT_TRUE(contains(log, "Accepted publickey for " + env->user + " from 127.0.0.1")) << log;
  // sshd logs the fingerprint of the accepted key, which is matched against principal key ids[1].
  EXPECT_TRUE(contains(log, "RSA " + secsh::Fingerprint(**key))) << log;
  bool signed_on_server = false;
  for (const auto& entry : env->fake->RequestLog()) signed_on_server |= contains(entry, "/sign");
  EXPECT_TRUE(signed_on_server);
}

// OpenSSH binds each agent-authenticated session with an extension request;
// the agent takes it and the login goes on.
TEST_F(AgentClients, SessionBindIsTakenAndLoginSucceeds) {
  // The agent log is marked the same way as the sshd log in the tests above.
  const size_t mark = env->agentLog().size();
  auto args = env->sshArgs("");
  args.push_back("echo bound");
  RunResult r = RunTool(args, env->agentEnv());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "bound\n");
  const std::string log = Env::since(env->agentLog(), mark);
  EXPECT_TRUE(contains(log, "<SSH_AGENTC_EXTENSION: session-bind@openssh.com forwarding 0")) << log;
  // Type 27 must not fall through to the agent's unknown-message reply.
  EXPECT_FALSE(contains(log, "Unknown message type 27")) << log;
}

// Through `ssh -A`, whoever uses the forwarded socket on the remote host may
// list and sign, and nothing more: ssh binds each connection it opens for
// the forwarded channel as forwarding, and the agent refuses every control
// request there. The local agent stays as it was.
TEST_F(AgentClients, ForwardedConnectionMayOnlyListAndSign) {
  // Each control request on a connection of its own, as a remote program would
  // make it; prints the reply's type and text.
  const std::string script = env->path("control.py");
  // Each request is framed as a 4-byte big-endian length followed by the body. For a reply of type
  // 5 longer than five bytes, the text from byte 5 on, past the type and the string length, is
  // printed after the type.
  WriteFile(script, R"(import os, socket, struct, sys
def call(body):
    s = socket.socket(socket.AF_UNIX)
    s.connect(os.environ["SSH_AUTH_SOCK"])
    s.sendall(struct.pack(">I", len(body)) + body)
    n = struct.unpack(">I", s.recv(4, socket.MSG_WAITALL))[0]
    r = s.recv(n, socket.MSG_WAITALL)
    text = r[5:].decode() if r[0] == 5 and len(r) > 5 else ""
    print(r[0], text)
def sstr(b):
    return struct.pack(">I", len(b)) + b
call(bytes([127]))
call(bytes([126]) + sstr(b"alice") + sstr(b"alice-password"))
call(bytes([142]))
call(bytes([192]) + sstr(b"/nonexistent.json"))
)");
  auto args = env->sshArgs("");
  // Inserted right after "ssh", so the option comes before the destination.
  args.insert(args.begin() + 1, {"-o", "ForwardAgent=yes"});
  // The remote host is this machine, so the script path written here is also valid there. Each
  // step uses the forwarded socket.
  args.push_back("ssh-add -l >/dev/null && echo listed; ssh-add -T " + env->ephemeral_file +
                 " && echo signed; /usr/bin/python3 " + script);
  RunResult r = RunTool(args, env->agentEnv());
  ASSERT_EQ(r.exit_code, 0) << r.err << env->agentLog();
  const std::string refused = "5 Not allowed over a forwarded agent connection\n";
  // Listing and signing succeed, then each of the four control requests gets the same refusal.
  EXPECT_EQ(r.out, "listed\nsigned\n" + refused + refused + refused + refused) << env->agentLog();
  // Still logged in here: the certificate is still listed.
  RunResult local = RunTool({"ssh-add", "-l"}, env->agentEnv());
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_TRUE(contains(local.out, "Zelvo SSH certificate (RSA-CERT)")) << local.out;
}

// ssh-add -T signs on a fresh connection without asking for identities
// first: the ephemeral key and its certificate sign, while a principal key is
// known only on a connection whose own identities request reported it.
TEST_F(AgentClients, SshAddTestSignsWithTheKeysOfAFreshConnection) {
  for (const std::string& file : {env->ephemeral_file, env->cert_file}) {
    // The ephemeral key and the certificate sign without an identities request first.
    RunResult r = RunTool({"ssh-add", "-T", file}, env->agentEnv());
    EXPECT_EQ(r.exit_code, 0) << file << ": " << r.err;
  }
  for (const std::string& file : env->principal_files) {
    RunResult r = RunTool({"ssh-add", "-T", file}, env->agentEnv());
    // Exit 1 with the agent's refusal, because a fresh connection does not know the principal
    // keys.
    EXPECT_EQ(r.exit_code, 1) << file;
    EXPECT_TRUE(contains(r.err, "agent refused operation")) << r.err;
  }
}

TEST_F(AgentClients, SshKeygenSignaturesThroughTheAgentVerify) {
  const std::string data = env->path("message.txt");
  WriteFile(data, "a message to sign\n");
  // The ephemeral key first, then each principal key, each with its list line for the
  // allowed-signers file.
  std::vector<std::pair<std::string, std::string>> keys = {{env->ephemeral_file, env->ephemeral_line}};
  for (size_t i = 0; i < env->principal_files.size(); ++i) {
    keys.emplace_back(env->principal_files[i], env->principal_lines[i]);
  }
  for (const auto& [file, line] : keys) {
    SCOPED_TRACE(file);
    // Deletes the previous key's signature file before signing again.
    std::remove((data + ".sig").c_str());
    RunResult s = RunTool({"ssh-keygen", "-Y", "sign", "-f", file, "-n", "file", data}, env->agentEnv());
    ASSERT_EQ(s.exit_code, 0) << s.err;
    const std::string allowed = env->path("allowed_signers");
    WriteFile(allowed, "signer@test " + line + "\n");
    // The message is given on standard input, and the allowed-signers file binds signer@test to
    // this key only.
    RunResult v =
        RunTool({"ssh-keygen", "-Y", "verify", "-f", allowed, "-I", "signer@test", "-n", "file", "-s", data + ".sig"},
                {}, ReadFile(data));
    EXPECT_EQ(v.exit_code, 0) << v.err << v.out;
    EXPECT_TRUE(contains(v.out, "Good \"file\" signature for signer@test")) << v.out;
  }
}

TEST_F(AgentClients, PlinkLogsIn) {
  if (!HaveTool("plink")) GTEST_SKIP() << "plink is not installed";
  // -batch refuses prompts, -agent uses the socket from SSH_AUTH_SOCK, and -hostkey pins sshd's
  // key by the fingerprint read at set-up.
  RunResult p = RunTool({"plink", "-batch", "-agent", "-P", std::to_string(env->ssh_port), "-l", env->user, "-hostkey",
                         env->host_fingerprint, "127.0.0.1", "echo login-by-plink"},
                        env->agentEnv());
  ASSERT_EQ(p.exit_code, 0) << p.err << env->sshdLog();
  EXPECT_EQ(p.out, "login-by-plink\n");
}

TEST_F(AgentClients, UnsupportedRequestsFailAndTheAgentKeepsServing) {
  const std::string key = env->path("extra_key");
  // A fresh key each run, so ssh-keygen finds no existing file.
  std::remove(key.c_str());
  ASSERT_EQ(RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).exit_code, 0);
  const std::string askpass = env->path("askpass.sh");
  WriteFile(askpass, "#!/bin/sh\necho lock-passphrase\n", 0700);
  auto askpass_env = env->agentEnv();
  // Forced askpass with a display lets ssh-add -x read the lock passphrase from the script without
  // a terminal.
  askpass_env["SSH_ASKPASS"] = askpass;
  askpass_env["SSH_ASKPASS_REQUIRE"] = "force";
  askpass_env["DISPLAY"] = ":0";
  // Adding a key, deleting one, deleting all and locking must each fail.
  const std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>> refused = {
      {{"ssh-add", key}, env->agentEnv()},
      {{"ssh-add", "-d", env->principal_file}, env->agentEnv()},
      {{"ssh-add", "-D"}, env->agentEnv()},
      {{"ssh-add", "-x"}, askpass_env},
  };
  for (const auto& [args, e] : refused) {
    SCOPED_TRACE(args[1]);
    RunResult r = RunTool(args, e);
    EXPECT_NE(r.exit_code, 0) << r.out;
    RunResult l = RunTool({"ssh-add", "-l"}, env->agentEnv());
    EXPECT_EQ(l.exit_code, 0) << l.err;
    // After each refusal the agent still lists every identity.
    EXPECT_EQ(NonEmptyLines(l.out).size(), env->ids.size());
  }

  // On one connection: each refusal is a failure with its text, and the
  // connection goes on to answer an identities request.
  AgentConn conn;
  ASSERT_TRUE(conn.Connect(env->sock).has_value());
  // Each type is sent with a zero-length body and must get the failure reply that names it.
  for (int t : {17, 18, 19, 22, 23, 25, 27, 200}) {
    const auto type = static_cast<uint8_t>(t);
    auto reply = conn.Call({type, 0, 0, 0, 0});
    ASSERT_TRUE(reply.has_value()) << int{type};
    const Bytes frame = agent::EncodeAgentFailure("Unknown message type " + std::to_string(type));
    // Call returns the reply without its length, so the first four bytes of the encoded frame are
    // dropped.
    EXPECT_EQ(*reply, Bytes(frame.begin() + 4, frame.end())) << int{type};
  }
  auto ids = conn.Call({agent::SSH2_AGENTC_REQUEST_IDENTITIES});
  ASSERT_TRUE(ids.has_value());
  auto parsed = ParseIdentities(*ids);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), env->ids.size());
}

// A malformed request gets the bare failure and ends only its own connection.
TEST_F(AgentClients, MalformedRequestEndsOnlyItsConnection) {
  AgentConn bad, good;
  ASSERT_TRUE(bad.Connect(env->sock).has_value());
  ASSERT_TRUE(good.Connect(env->sock).has_value());
  // The body claims a 9-byte string but holds only one byte, so the request cannot be parsed.
  auto reply = bad.Call({agent::SSH2_AGENTC_SIGN_REQUEST, 0, 0, 0, 9, 1});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Bytes{agent::SSH_AGENT_FAILURE});
  // The malformed connection is closed, while the good one is still answered.
  EXPECT_TRUE(bad.PeerClosed());
  auto ids = good.Call({agent::SSH2_AGENTC_REQUEST_IDENTITIES});
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ParseIdentities(*ids).value_or(std::vector<Identity>{}).size(), env->ids.size());
}

// 100 clients at once, each on its own connection: identities, some role
// selections and status requests, then a local signature with the ephemeral
// key and server-made ones with the principal keys.
TEST_F(AgentClients, HundredConcurrentClients) {
  constexpr int kClients = 100;
  std::atomic<int> good{0};
  // Each thread writes only its own slot, and the count of good clients is atomic.
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  const Bytes data = {'c', 'o', 'n', 'c', 'u', 'r', 'r', 'e', 'n', 't'};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      AgentConn conn;
      if (!conn.Connect(env->sock)) return void(failures[i] = "connect");
      auto answer = conn.Call({agent::SSH2_AGENTC_REQUEST_IDENTITIES});
      if (!answer) return void(failures[i] = "identities: " + answer.error().Message());
      auto ids = ParseIdentities(*answer);
      if (!ids || ids->size() != env->ids.size()) return void(failures[i] = "identities answer");
      // Some clients change the selected role or read the status meanwhile.
      if (i % 4 == 0) {
        Bytes select{agent::SSH2_AGENTC_SELECT_ROLE_REQUEST};
        secsh::EncodeData(select, std::string_view(i % 8 == 0 ? "developers" : ""));
        auto r = conn.Call(select);
        if (!r || r->empty() || (*r)[0] != agent::SSH_AGENT_SUCCESS) return void(failures[i] = "select role");
      } else if (i % 4 == 1) {
        auto r = conn.Call({agent::SSH2_AGENTC_STATUS_REQUEST});
        if (!r || r->empty() || (*r)[0] != agent::SSH2_AGENTC_STATUS_RESPONSE) return void(failures[i] = "status");
      }
      // k runs from the last identity down to 1, skipping the certificate at index 0; with four
      // identities it takes 3, 2 and 1.
      for (size_t k = ids->size() - 1; k > 0; --k) {
        const Identity& id = (*ids)[k];
        // RSA keys are asked for SHA-512 signatures; other keys are sent flags 0.
        const uint32_t flags = keyType(id.blob) == "ssh-rsa" ? agent::SSH_AGENT_RSA_SHA2_512 : 0;
        auto reply = conn.Call(testing::SignRequest(id.blob, secsh::AsText(data), flags));
        if (!reply || reply->empty() || (*reply)[0] != agent::SSH2_AGENT_SIGN_RESPONSE) {
          return void(failures[i] = "sign " + std::to_string(k));
        }
        secsh::Reader in(*reply);
        (void)in.ReadByte();
        auto sig = secsh::DecodeData(in);
        auto key = secsh::DecodePublicKey(id.blob, "", "", "");
        if (!sig || !key || !(*key)->VerifySsh(data, *sig)) return void(failures[i] = "verify " + std::to_string(k));
      }
      ++good;
    });
  }
  for (auto& t : threads) t.join();
  AgentConn conn;
  ASSERT_TRUE(conn.Connect(env->sock).has_value());
  // After the threads finish, selecting the empty role must still succeed, which leaves the empty
  // role selected.
  EXPECT_EQ(conn.Call({agent::SSH2_AGENTC_SELECT_ROLE_REQUEST, 0, 0, 0, 0}).value_or(Bytes{}), (Bytes{6, 0, 0, 0, 0}));
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  EXPECT_EQ(good.load(), kClients);
  const std::string log = env->agentLog();
  // A sanitizer report or runtime-error message in the agent log fails the test even when every
  // client succeeded.
  EXPECT_FALSE(contains(log, "ThreadSanitizer")) << log;
  EXPECT_FALSE(contains(log, "AddressSanitizer")) << log;
  EXPECT_FALSE(contains(log, "runtime error")) << log;
}

}  // namespace
}  // namespace zelvo::itest
