/*
 * Tests the agent HTTPS client and the curl-based transport and clients beneath it against a fake
 * HTTPS server that is started once for the whole suite; its CA is trusted only when a test adds
 * it. Most fixture tests send requests to the server's echo route, which answers with JSON holding
 * the HTTP version, path, peer port, the headers it saw and the body; the helpers here pull fields
 * and header lines out of that text by plain string search. Other tests build CurlTransport and
 * CurlClient directly to set options the agent client does not expose, such as name pinning, time
 * and body limits, verification and the peer certificate hook. The last tests start openssl
 * s_server with a handshake trace and read the client's offered TLS versions, groups and ALPN from
 * that trace.
 */
#include "lib/secsh/agent/agent-https-client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "authorizer/api/client.h"
#include "lib/utils/encoding/base64.h"
#include "tests/fake-server/fake_server.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace zelvo::agent {
namespace {

using http::ClientOptions;
using http::CurlClient;
using http::CurlTransport;
using http::ErrUnknownAuthority;
using http::NewStandaloneHttpsClient;
using http::TransportOptions;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Relative to the working directory of the test run, so the tests must be started where
// testdata/https/ can be found.
const std::string kData = "testdata/https/";

// Reads the whole file in binary mode; a missing or unreadable file yields an empty string instead
// of an error, so such a failure only shows up in a later comparison.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The same contents as readText, copied into Bytes so they can be compared with DER values from
// RootCAs or the server.
Bytes readBytes(const std::string& path) {
  std::string s = readText(path);
  return Bytes(s.begin(), s.end());
}

// The headers that the echo route saw, as "Name: value" lines in order.
std::vector<std::string> echoedHeaders(const std::string& echo_json) {
  // JSON escapes are not decoded, so a tab in a value comes back as backslash-t, as the X-Test
  // check in the header test expects; without a "headers" key the list is empty.
  std::vector<std::string> out;
  size_t at = echo_json.find("\"headers\": [");
  if (at == std::string::npos) return out;
  size_t end = echo_json.find("]]", at);
  std::string list = echo_json.substr(at, end - at);
  // Each pair starts at `["`; q is the `", "` between name and value and r the quote that ends the
  // value, and the offsets 2 and 4 skip those markers. For `[["Host", "h"], ["X", "y"]]` this
  // yields "Host: h" and then "X: y".
  for (size_t p = list.find("[\""); p != std::string::npos; p = list.find("[\"", p + 1)) {
    size_t q = list.find("\", \"", p);
    size_t r = list.find("\"", q + 4);
    out.push_back(list.substr(p + 2, q - p - 2) + ": " + list.substr(q + 4, r - q - 4));
  }
  return out;
}

// For a quoted value it returns the text up to the next quote, otherwise the text up to the next
// comma or closing brace; in `{"version": "1.1", "peer_port": 5123}` version gives "1.1" and
// peer_port gives "5123". Only the first match counts, and a missing key gives "".
std::string jsonField(const std::string& json, const std::string& key) {
  std::string marker = "\"" + key + "\": ";
  size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}

class AgentHttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::FakeServerOptions options;
    options.dns_names = {"example.co.uk", "www.example.co.uk"};
    auto started = testing::FakeServer::Start(options);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    // Ownership moves to the static pointer so the server outlives this function;
    // TearDownTestSuite deletes it once after the last test of the suite.
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // An agent client that trusts only the run's CA.
  static std::shared_ptr<AgentHttpsClient> trusting() {
    // Adding any anchor stops the client from using the system anchors (see the system-anchor
    // test), so this is the way fixture tests get a handshake that passes; the User-Agent is the
    // one the echo checks expect.
    auto client = NewAgentHttpsClient(server_->BaseURL(), "Zelvo-SSH-Agent/12.1");
    auto ok = client->AddRootCAFromFile(server_->CaCertFile());
    EXPECT_TRUE(ok.has_value()) << ok.error().Message();
    return client;
  }

  // A bare GET with no headers and an empty body, built without NewRequest, so no User-Agent is
  // sent.
  static Result<http::Response> get(const http::Client& client, const std::string& path) {
    return client.Do(http::Request{"GET", server_->BaseURL() + path, {}, ""});
  }

  static testing::FakeServer* server_;
};

testing::FakeServer* AgentHttpsClientTest::server_ = nullptr;

TEST(AgentHttpsClientSetup, BaseUrlLosesTrailingSlashesOnlyWhenMade) {
  // Each pair is a constructor argument and the base URL expected back; "///" trims down to an
  // empty URL.
  const std::pair<std::string, std::string> cases[] = {
      {"https://zelvo.example", "https://zelvo.example"},
      {"https://zelvo.example/", "https://zelvo.example"},
      {"https://zelvo.example/base///", "https://zelvo.example/base"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NewAgentHttpsClient(in, "")->GetBaseURL(), want) << in;
  }
  auto client = NewAgentHttpsClient("https://a/", "ua");
  // SetBaseURL stores its argument as given, so the slashes survive; only the constructor trims.
  client->SetBaseURL("https://b//");
  EXPECT_EQ(client->GetBaseURL(), "https://b//");
  EXPECT_EQ(client->GetUserAgent(), "ua");
  EXPECT_EQ(http::HeaderValue(client->NewRequest("GET", "u").headers, "User-Agent"), "ua");
  // With an empty User-Agent, NewRequest adds no header at all, leaving the header list empty.
  client->SetUserAgent("");
  EXPECT_TRUE(client->NewRequest("GET", "u").headers.empty());
}

TEST(AgentHttpsClientSetup, TrustAnchorsFromDataFilesAndDirectories) {
  const std::string pem = readText(kData + "selfsigned.pem");
  const std::string other = readText(kData + "other-type.pem");
  struct Case {
    std::string name;
    std::function<Status(AgentHttpsClient&)> add;
    std::string error;  // empty: success
    size_t anchors;
  };
  // The data cases pass base64 of PEM text. A non-certificate block type counts as one anchor from
  // data but fails from a file. Errors are matched by prefix and by case, so the offset after
  // "input byte " is not checked, and the directory that stops at its first bad entry keeps the
  // one anchor added before it.
  const Case cases[] = {
      {"data PEM", [&](auto& c) { return c.AddRootCAFromData(misc::StdEncoding.EncodeToString(pem)); }, "", 1},
      {"data other block type", [&](auto& c) { return c.AddRootCAFromData(misc::StdEncoding.EncodeToString(other)); },
       "", 1},
      {"data without block",
       [&](auto& c) { return c.AddRootCAFromData(misc::StdEncoding.EncodeToString(std::string("no pem"))); },
       "Invalid PEM data", 0},
      {"data unpadded base64",
       [&](auto& c) { return c.AddRootCAFromData(misc::RawStdEncoding.EncodeToString(std::string("ab"))); },
       "illegal base64 data at input byte ", 0},
      {"file DER, path cleaned", [](auto& c) { return c.AddRootCAFromFile(kData + "../https//./selfsigned.der"); }, "",
       1},
      {"file PEM", [](auto& c) { return c.AddRootCAFromFile(kData + "selfsigned.pem"); }, "", 1},
      {"file key first", [](auto& c) { return c.AddRootCAFromFile(kData + "key-first.pem"); }, "Invalid pem data", 0},
      {"file other block type", [](auto& c) { return c.AddRootCAFromFile(kData + "other-type.pem"); },
       "Invalid pem data", 0},
      {"file missing", [](auto& c) { return c.AddRootCAFromFile(kData + "missing.der"); },
       "open testdata/https/missing.der: No such file or directory", 0},
      {"dir .cer entries", [](auto& c) { return c.AddRootCAsFromDirectory(kData + "cadir/"); }, "", 3},
      {"dir without .cer", [](auto& c) { return c.AddRootCAsFromDirectory(kData + "emptydir"); }, "", 0},
      {"dir stops at first failure", [](auto& c) { return c.AddRootCAsFromDirectory(kData + "badcadir"); },
       "Invalid pem data", 1},
      {"DER garbage",
       [](auto& c) {
         return c.AddRootCA(Bytes{0x30, 0x03, 0x01});
       },
       "x509: malformed certificate", 0},
  };
  // A fresh client for each case, so the count from RootCAs reflects only that one call, checked
  // on failures as well as successes.
  for (const Case& c : cases) {
    auto client = NewAgentHttpsClient("https://127.0.0.1", "");
    Status got = c.add(*client);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_THAT(got.error().Message(), StartsWith(c.error)) << c.name;
    }
    EXPECT_EQ(client->RootCAs().size(), c.anchors) << c.name;
  }
  // RootCAs returns DER even for an anchor read from PEM; the test expects it to equal the bytes
  // of selfsigned.der.
  auto client = NewAgentHttpsClient("https://127.0.0.1", "");
  ASSERT_TRUE(client->AddRootCAFromFile(kData + "selfsigned.pem").has_value());
  EXPECT_EQ(client->RootCAs().front(), readBytes(kData + "selfsigned.der"));
}

TEST_F(AgentHttpsClientTest, SendsOnlyTheHeadersGivenOverOneReusedConnection) {
  auto client = trusting();
  // NewRequest adds the User-Agent, and the 2000-byte body makes the client send Content-Length:
  // 2000.
  http::Request post = client->NewRequest("POST", server_->BaseURL() + "/_fake/echo?x=1");
  post.body = std::string(2000, 'b');
  auto first = client->HttpsClient()->Do(post);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->status_code, 200);
  EXPECT_EQ(first->status, "200 OK");
  EXPECT_THAT(first->Header("content-type"), StartsWith("application/json"));
  EXPECT_EQ(jsonField(first->body, "version"), "1.1");
  // ElementsAre is exact and ordered: the client adds only Host and Content-Length besides the
  // User-Agent given, even for a large POST.
  EXPECT_THAT(echoedHeaders(first->body),
              ::testing::ElementsAre("Host: 127.0.0.1:" + std::to_string(server_->Port()),
                                     "User-Agent: Zelvo-SSH-Agent/12.1", "Content-Length: 2000"));

  // Built directly rather than through NewRequest, so no User-Agent is sent; an empty POST body
  // still gets Content-Length: 0.
  http::Request typed{"POST", server_->BaseURL() + "/_fake/echo", {{"Content-Type", "application/json"}}, ""};
  auto second = client->HttpsClientNoRedirect()->Do(typed);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_THAT(echoedHeaders(second->body),
              ::testing::ElementsAre("Host: 127.0.0.1:" + std::to_string(server_->Port()),
                                     "Content-Type: application/json", "Content-Length: 0"));
  // Both clients share one connection pool.
  EXPECT_EQ(jsonField(first->body, "peer_port"), jsonField(second->body, "peer_port"));
}

TEST_F(AgentHttpsClientTest, StatusTextHeadersAndBodyOfAnyStatus) {
  auto client = trusting();
  // The fake route takes the status, reason, content type and a URL-encoded body ("%7B%7D" is
  // "{}") from the query. A 403 still comes back as a response value, not as an error.
  auto resp = get(*client->HttpsClient(), "/_fake/status/403?reason=Forbidden&type=application/json&body=%7B%7D");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 403);
  EXPECT_EQ(resp->status, "403 Forbidden");
  EXPECT_EQ(resp->Header("Content-Type"), "application/json");
  EXPECT_EQ(resp->body, "{}");
}

TEST_F(AgentHttpsClientTest, RedirectsFollowedOrReturned) {
  auto client = trusting();
  // The no-redirect client returns the 307 itself, with its Location unchanged.
  auto back = get(*client->HttpsClientNoRedirect(), "/_fake/redirect?to=/_fake/echo/landed&code=307");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->status_code, 307);
  EXPECT_EQ(back->Header("Location"), "/_fake/echo/landed");

  auto followed = get(*client->HttpsClient(), "/_fake/redirect?to=/_fake/echo/landed&code=307");
  ASSERT_TRUE(followed.has_value()) << followed.error().Message();
  EXPECT_EQ(followed->status_code, 200);
  EXPECT_EQ(jsonField(followed->body, "path"), "/_fake/echo/landed");
  // An absent header reads as "", so this shows the final echo response was returned, not the 307.
  EXPECT_EQ(followed->Header("Location"), "");
}

TEST_F(AgentHttpsClientTest, TrustIsLimitedToTheAddedAnchors) {
  auto leaf = NewAgentHttpsClient(server_->BaseURL(), "");
  // Trusting the server's leaf certificate itself, without its CA, is enough for the handshake to
  // pass.
  ASSERT_TRUE(leaf->AddRootCA(server_->ReadDer("server.der")).has_value());
  auto ok = get(*leaf->HttpsClient(), "/_fake/echo");
  ASSERT_TRUE(ok.has_value()) << "a server's own certificate as anchor: " << ok.error().Message();

  auto other = NewAgentHttpsClient(server_->BaseURL(), "");
  // One unrelated self-signed anchor replaces the system anchors, so the server's chain ends at no
  // known anchor.
  ASSERT_TRUE(other->AddRootCAFromFile(kData + "selfsigned.pem").has_value());
  auto refused = get(*other->HttpsClient(), "/_fake/echo");
  ASSERT_FALSE(refused.has_value());
  // The error wraps an ErrUnknownAuthority cause: Is finds it through the wrapper,
  // RequestErrorCause returns it directly, and the message starts with the method and the quoted
  // URL.
  EXPECT_TRUE(refused.error().Is(ErrUnknownAuthority())) << refused.error().Message();
  EXPECT_THAT(refused.error().Message(), StartsWith("Get \"" + server_->BaseURL() + "/_fake/echo\": "));
  ASSERT_NE(http::RequestErrorCause(refused.error()), nullptr);
  EXPECT_TRUE(http::RequestErrorCause(refused.error())->Is(ErrUnknownAuthority()));
}

TEST_F(AgentHttpsClientTest, SystemAnchorsUntilTheFirstAddedOneAndStandaloneClients) {
  auto system = NewAgentHttpsClient(server_->BaseURL(), "");
  // No anchor was added, so this client checks the server against the system anchors.
  auto refused = get(*system->HttpsClient(), "/_fake/echo");
  ASSERT_FALSE(refused.has_value()) << "the run's CA is in no system store";
  EXPECT_TRUE(refused.error().Is(ErrUnknownAuthority())) << refused.error().Message();

  struct Case {
    std::vector<Bytes> roots;
    bool system;
    bool accepted;
  };
  // Each case gives the anchors and whether NewStandaloneHttpsClient also uses the system store.
  // With no anchors the server is refused either way; the run's CA is accepted alone, and also
  // next to an unrelated anchor.
  const Case cases[] = {
      {{}, false, false},
      {{}, true, false},
      {{server_->ReadDer("ca.der")}, false, true},
      {{readBytes(kData + "selfsigned.der"), server_->ReadDer("ca.der")}, true, true},
  };
  for (const Case& c : cases) {
    auto client = NewStandaloneHttpsClient(c.roots, c.system);
    ASSERT_TRUE(client.has_value());
    auto resp = get(**client, "/_fake/echo");
    EXPECT_EQ(resp.has_value(), c.accepted) << c.roots.size() << " roots, system " << c.system;
    if (!resp) {
      EXPECT_TRUE(resp.error().Is(ErrUnknownAuthority())) << resp.error().Message();
    }
  }
  // Bytes that do not parse as a certificate make the standalone constructor fail instead of
  // returning a client.
  EXPECT_FALSE(NewStandaloneHttpsClient({Bytes{1, 2, 3}}, false).has_value());

  // The authorizer API client made without an HTTP client trusts only what is
  // added to it, when it is handed the transport's clients.
  auto own = api::NewClient(server_->BaseURL(), nullptr, &NewStandaloneHttpsClient);
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  auto cas = (*own)->GetCAs();  // over the system's anchors
  ASSERT_FALSE(cas.has_value());
  EXPECT_TRUE(cas.error().Is(ErrUnknownAuthority())) << cas.error().Message();
}

// With no anchor added, a client trusts what the system trusts: a private CA
// made a system anchor (the bundle file or the hashed folder that the usual
// variables name) lets the server in; another bundle does not.
TEST_F(AgentHttpsClientTest, SystemAnchorsAcceptAServerWhoseChainEndsAtOne) {
  const testing::TempDir dir;
  const std::string anchors = dir.Path("anchors");
  ASSERT_TRUE(std::filesystem::create_directory(anchors));
  // openssl prints the CA's subject hash; a hashed anchor folder is searched for files named
  // <hash>.0, so the CA is copied under that name into a fresh folder.
  const testing::RunResult hash =
      testing::RunTool({"openssl", "x509", "-hash", "-noout", "-in", server_->CaCertFile()});
  ASSERT_EQ(hash.exit_code, 0) << hash.err;
  // The substr ends at the first newline, which drops the line end openssl prints after the hash.
  std::filesystem::copy_file(server_->CaCertFile(), anchors + "/" + hash.out.substr(0, hash.out.find('\n')) + ".0");
  const struct {
    std::optional<std::string> file, folder;
    bool accepted;
  } cases[] = {
      {server_->CaCertFile(), std::nullopt, true},
      {std::nullopt, anchors, true},
      {kData + "selfsigned.pem", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("-") + " " + c.folder.value_or("-"));
    // Each case sets or leaves out SSL_CERT_FILE and SSL_CERT_DIR for this iteration only, and the
    // client is built after they are set. With both left out the run's CA is in no system store,
    // so the server is refused.
    const testing::ScopedEnv file("SSL_CERT_FILE", c.file), folder("SSL_CERT_DIR", c.folder);
    auto client = NewAgentHttpsClient(server_->BaseURL(), "");
    auto resp = get(*client->HttpsClient(), "/_fake/echo");
    ASSERT_EQ(resp.has_value(), c.accepted) << (resp ? std::string() : resp.error().Message());
    if (resp) {
      EXPECT_EQ(resp->status_code, 200);
    } else {
      EXPECT_TRUE(resp.error().Is(ErrUnknownAuthority())) << resp.error().Message();
    }
  }
}

TEST_F(AgentHttpsClientTest, ConcurrentRequestsOnBothClients) {
  auto client = trusting();
  constexpr int kThreads = 8, kRequests = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Odd-numbered threads use the following client and even ones the no-redirect client, so
      // both clients run on the shared transport at once.
      const http::Client& c = i % 2 ? *client->HttpsClient() : *client->HttpsClientNoRedirect();
      for (int j = 0; j < kRequests; ++j) {
        // Each body is unique because j stays below 100: thread 3, request 7 sends "307". The echo
        // returns the body base64-encoded, so the check looks for that encoding.
        auto resp = c.Do(http::Request{"POST", server_->BaseURL() + "/_fake/echo", {}, std::to_string(i * 100 + j)});
        if (resp && resp->status_code == 200 &&
            resp->body.find(misc::StdEncoding.EncodeToString(std::to_string(i * 100 + j))) != std::string::npos) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // All 80 requests must succeed and each must return its own body; a response delivered to the
  // wrong thread lowers the count.
  EXPECT_EQ(ok.load(), kThreads * kRequests);
}

TEST_F(AgentHttpsClientTest, HostNameIsPartOfVerification) {
  std::string port = std::to_string(server_->Port());
  struct Case {
    std::string url;
    bool hook;
    bool accepted;
  };
  const Case cases[] = {
      {"https://wrong.example:" + port + "/_fake/echo", false, false},
      {"https://wrong.example:" + port + "/_fake/echo", true, false},
      {"https://localhost:" + port + "/_fake/echo", true, true},
      {"https://localhost.:" + port + "/_fake/echo", true, true},
      {"https://127.0.0.1:" + port + "/_fake/echo", true, true},
      // A redirect to a host that the certificate does not cover.
      {"https://127.0.0.1:" + port +
           "/_fake/redirect?code=307&to=" + http::QueryEscape("https://wrong.example:" + port + "/_fake/echo"),
       true, false},
  };
  for (const Case& c : cases) {
    std::vector<int> verified;  // the hook's chain counts
    TransportOptions options;
    options.resolve = {"wrong.example:" + port + ":127.0.0.1", "localhost:" + port + ":127.0.0.1",
                       "localhost.:" + port + ":127.0.0.1"};
    // The hook receives each handshake's peer chain and a count; every accepted handshake here
    // must report a count of 1.
    if (c.hook) options.peer_certificate_hook = [&](const std::vector<Bytes>&, int n) { verified.push_back(n); };
    auto transport = std::make_shared<CurlTransport>(options);
    ASSERT_TRUE(transport->AddRootCA(server_->ReadDer("ca.der")).has_value());
    CurlClient client(transport, ClientOptions{});
    auto resp = client.Do(http::Request{"GET", c.url, {}, ""});
    ASSERT_EQ(resp.has_value(), c.accepted) << c.url << (resp ? "" : ": " + resp.error().Message());
    if (c.accepted) {
      EXPECT_EQ(resp->status_code, 200) << c.url;
      EXPECT_THAT(verified, ::testing::Each(1)) << c.url;
    } else {
      // A host-name mismatch is not reported as an unknown authority; the message names the host
      // it failed for.
      EXPECT_FALSE(resp.error().Is(ErrUnknownAuthority())) << resp.error().Message();
      EXPECT_THAT(resp.error().Message(), HasSubstr("not valid for wrong.example")) << c.url;
      // Handshakes with the right host may come first (the redirect); none with the wrong one counts.
      if (c.hook) {
        EXPECT_EQ(verified.size(), c.url.find("redirect") != std::string::npos ? 1u : 0u) << c.url;
      }
    }
  }
}

// The "Cookie: ..." field that the echo route saw, or "".
std::string echoedCookie(const std::string& echo_json) {
  // Returns the whole line with its prefix, so tests compare against "Cookie: ..." strings; only
  // the first Cookie line is returned.
  for (const std::string& h : echoedHeaders(echo_json)) {
    if (h.starts_with("Cookie: ")) return h;
  }
  return "";
}

TEST_F(AgentHttpsClientTest, CookieSetOnOneClientIsSentByTheOther) {
  auto client = trusting();
  // The cookie is set through the no-redirect client and then sent by the following client, which
  // shows the two clients share one cookie store.
  auto set = get(*client->HttpsClientNoRedirect(), "/_fake/set-cookie?c=" + http::QueryEscape("login=abc; Path=/"));
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  auto echo = client->HttpsClient()->Do(client->NewRequest("POST", server_->BaseURL() + "/_fake/echo"));
  ASSERT_TRUE(echo.has_value()) << echo.error().Message();
  EXPECT_EQ(echoedCookie(echo->body), "Cookie: login=abc");

  auto other = trusting();  // a store of its own
  auto fresh = get(*other->HttpsClient(), "/_fake/echo");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_EQ(echoedCookie(fresh->body), "");
}

TEST_F(AgentHttpsClientTest, CookiesSharedBetweenClientsAndCheckedAgainstPublicSuffixes) {
  std::string port = std::to_string(server_->Port());
  std::string base = "https://www.example.co.uk:" + port;
  auto client = NewAgentHttpsClient(base, "");
  // The agent client resolves names itself; pin the test names to loopback on a transport of the same kind.
  TransportOptions options;
  options.resolve = {"www.example.co.uk:" + port + ":127.0.0.1", "example.co.uk:" + port + ":127.0.0.1"};
  auto transport = std::make_shared<CurlTransport>(options);
  ASSERT_TRUE(transport->AddRootCA(server_->ReadDer("ca.der")).has_value());
  ClientOptions returning;
  returning.follow_redirects = false;
  CurlClient noRedirect(transport, returning);
  CurlClient follow(transport, ClientOptions{});

  // Three cookies in one response: one for the public suffix co.uk, one for example.co.uk and one
  // with no Domain that belongs to this host only.
  auto set =
      noRedirect.Do(http::Request{"GET",
                                  base + "/_fake/set-cookie?c=" + http::QueryEscape("suffix=1; Domain=co.uk; Path=/") +
                                      "&c=" + http::QueryEscape("site=2; Domain=example.co.uk; Path=/") +
                                      "&c=" + http::QueryEscape("host=3; Path=/"),
                                  {},
                                  ""});
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  auto echo = follow.Do(http::Request{"GET", base + "/_fake/echo", {}, ""});
  ASSERT_TRUE(echo.has_value()) << echo.error().Message();
  std::string cookies = echoedCookie(echo->body);
  EXPECT_THAT(cookies, HasSubstr("site=2"));
  EXPECT_THAT(cookies, HasSubstr("host=3"));
  // The cookie scoped to the public suffix must have been refused when it was set.
  EXPECT_THAT(cookies, Not(HasSubstr("suffix=1")));

  auto parent = follow.Do(http::Request{"GET", "https://example.co.uk:" + port + "/_fake/echo", {}, ""});
  ASSERT_TRUE(parent.has_value()) << parent.error().Message();
  EXPECT_EQ(echoedCookie(parent->body), "Cookie: site=2");
}

TEST_F(AgentHttpsClientTest, ProxyEnvironmentIgnored) {
  const char* vars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  // Every proxy variable, in upper and lower case, points at port 1 on loopback, where a proxy
  // connection would fail, so a success means none was used. The final 1 makes setenv overwrite
  // existing values.
  for (const char* v : vars) setenv(v, "http://127.0.0.1:1", 1);
  auto client = trusting();
  auto resp = get(*client->HttpsClient(), "/_fake/echo");
  // Unset before the asserts, because a failing ASSERT returns at once and would leave the
  // variables set for later tests.
  for (const char* v : vars) unsetenv(v);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
}

TEST_F(AgentHttpsClientTest, HeaderInjectionRefusedUnsent) {
  auto client = trusting();
  // Cleared first, so the emptiness check at the end covers only the requests sent here.
  server_->ClearRequestLog();
  // Each entry puts control bytes, CR/LF or NUL into a value, or a space, CR/LF or nothing into a
  // name; each must be refused before anything is sent, with a message naming the invalid header
  // field.
  const std::pair<std::string, std::string> bad[] = {
      {"X-Test", "a\r\nX-Injected: 1"},
      {"X-Test", "a\nb"},
      {"X-Test", std::string("a\0b", 3)},
      {"X-Test", "\x01"},
      {"X-Test", "\x7f"},
      {"Bad Name", "v"},
      {"X-Bad\r\nX-Injected", "v"},
      {"", "v"},
  };
  for (const auto& [name, value] : bad) {
    http::Request req{"GET", server_->BaseURL() + "/_fake/echo", {{name, value}}, ""};
    auto resp = client->HttpsClient()->Do(req);
    ASSERT_FALSE(resp.has_value()) << name;
    EXPECT_THAT(resp.error().Message(),
                StartsWith("Get \"" + server_->BaseURL() + "/_fake/echo\": invalid header field"));
  }
  // Bad characters in the URL path are refused too; these checks need only a failure, not a
  // particular message.
  const std::string bad_tails[] = {"/_fake/echo\r\nX-Injected: 1", "/_fake/echo HTTP/1.1\r\nX: y",
                                   std::string("/a\0b", 4)};
  for (const std::string& tail : bad_tails) {
    EXPECT_FALSE(client->HttpsClient()->Do(http::Request{"GET", server_->BaseURL() + tail, {}, ""}).has_value());
  }
  // An empty log proves that none of the refused requests reached the server.
  EXPECT_TRUE(server_->RequestLog().empty());

  // A tab inside a value and an empty value are both allowed; the echo shows the tab as
  // JSON-escaped backslash-t.
  http::Request tab{"GET", server_->BaseURL() + "/_fake/echo", {{"X-Test", "a\tb"}, {"X-Empty", ""}}, ""};
  auto resp = client->HttpsClient()->Do(tab);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_THAT(echoedHeaders(resp->body), ::testing::Contains("X-Test: a\\tb"));
  EXPECT_THAT(echoedHeaders(resp->body), ::testing::Contains("X-Empty: "));
}

TEST_F(AgentHttpsClientTest, OverallTimeLimitAndBodyLimit) {
  // A transport separate from the fixture's clients, so the limits below affect only the two
  // clients built on it.
  auto transport = std::make_shared<CurlTransport>();
  ASSERT_TRUE(transport->AddRootCA(server_->ReadDer("ca.der")).has_value());
  ClientOptions short_limit;
  // 300 ms against a route that waits 3000 ms: the overall limit must end the request long before
  // the response.
  short_limit.timeout = std::chrono::milliseconds(300);
  CurlClient quick(transport, short_limit);
  auto late = quick.Do(http::Request{"GET", server_->BaseURL() + "/_fake/slow?ms=3000", {}, ""});
  ASSERT_FALSE(late.has_value());
  // On a loaded machine the limit can run out inside the TLS handshake, which words it differently.
  EXPECT_THAT(late.error().Message(), AnyOf(HasSubstr("timed out"), HasSubstr("SSL connection timeout")));

  ClientOptions small_body;
  // The limit is inclusive: a body of exactly 1000 bytes passes, and 1001 fails with a message
  // naming the limit.
  small_body.max_body_bytes = 1000;
  CurlClient small(transport, small_body);
  EXPECT_TRUE(small.Do(http::Request{"GET", server_->BaseURL() + "/_fake/big?n=1000", {}, ""}).has_value());
  auto big = small.Do(http::Request{"GET", server_->BaseURL() + "/_fake/big?n=1001", {}, ""});
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().Message(), HasSubstr("larger than 1000 bytes"));
}

TEST_F(AgentHttpsClientTest, PeerCertificateHookSeesTheServerCertificate) {
  struct Case {
    bool verify;
    int chains;
  };
  // With verification on, the hook reports one verified chain; with it off, it still sees the
  // server certificate first but reports a count of 0. agent_tls is set to false in both cases.
  for (Case c : {Case{true, 1}, Case{false, 0}}) {
    std::vector<std::pair<std::vector<Bytes>, int>> calls;
    TransportOptions options;
    options.verify = c.verify;
    options.agent_tls = false;
    options.peer_certificate_hook = [&](const std::vector<Bytes>& raw, int n) { calls.emplace_back(raw, n); };
    auto transport = std::make_shared<CurlTransport>(options);
    if (c.verify) {
      ASSERT_TRUE(transport->AddRootCA(server_->ReadDer("ca.der")).has_value());
    }
    CurlClient client(transport, ClientOptions{});
    // A 404 is still a completed response, so the hook is checked after a successful request.
    auto resp = client.Do(http::Request{"GET", server_->BaseURL() + "/_fake/status/404", {}, ""});
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    // The single request makes one handshake, so the hook must have been called exactly once.
    ASSERT_EQ(calls.size(), 1u) << "verify " << c.verify;
    ASSERT_FALSE(calls[0].first.empty());
    EXPECT_EQ(calls[0].first[0], server_->ReadDer("server.der"));
    EXPECT_EQ(calls[0].second, c.chains);
  }
}

TEST(AgentHttpsClientPlain, HttpBaseUrlRunsNoHandshake) {
  testing::FakeServerOptions options;
  // The server speaks plain HTTP, so no TLS handshake happens and the counting hook must stay at
  // zero; the 500 still comes back with its reason text.
  options.plain_http = true;
  auto server = testing::FakeServer::Start(options);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  int handshakes = 0;
  TransportOptions transport_options;
  transport_options.peer_certificate_hook = [&](const std::vector<Bytes>&, int) { ++handshakes; };
  auto transport = std::make_shared<CurlTransport>(transport_options);
  CurlClient client(transport, ClientOptions{});
  auto resp = client.Do(http::Request{"GET", (*server)->BaseURL() + "/_fake/status/500", {}, ""});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, "500 Internal Server Error");
  EXPECT_EQ(handshakes, 0);
}

// openssl s_server on a free loopback port, with its trace in a file.
class SServer {
 public:
  // Starts s_server with -www (answers each request with a status page), -trace (writes the
  // handshake dump to trace_) and -naccept 5 (exits after five connections), then polls for up to
  // 500 × 10 ms = 5 s until the port accepts. It does not fail if the server never comes up, and
  // each successful probe uses up one of the five accepts.
  SServer(const std::string& cert, const std::string& key, std::vector<std::string> extra) {
    port_ = testing::FreePort();
    // mkdtemp fills in the XXXXXX in place and returns the buffer, so trace_ starts as the new
    // directory; the destructor removes that whole directory.
    char tmpl[] = "/tmp/zelvo-s_server.XXXXXX";
    trace_ = mkdtemp(tmpl);
    trace_ += "/trace.txt";
    std::vector<std::string> args = {"openssl", "s_server", "-accept",  "127.0.0.1:" + std::to_string(port_),
                                     "-cert",   cert,       "-key",     key,
                                     "-trace",  "-www",     "-naccept", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = testing::SpawnLogged(args, trace_);
    for (int i = 0; i < 500 && !accepting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~SServer() {
    testing::StopProcess(pid_);
    std::filesystem::remove_all(std::filesystem::path(trace_).parent_path());
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Trace() const { return readText(trace_); }

  // The entries listed under the first extension of that name in the trace (the ClientHello's).
  std::vector<std::string> ClientExtension(const std::string& name) const {
    std::istringstream in(Trace());
    std::vector<std::string> out;
    bool inside = false;
    // Collection starts on the line after the named extension and stops at the next extension_type
    // line or at any line indented fewer than 10 spaces; each kept line loses its leading spaces.
    for (std::string line; std::getline(in, line);) {
      if (inside) {
        if (line.find("extension_type=") != std::string::npos || line.find_first_not_of(' ') < 10) break;
        out.push_back(line.substr(line.find_first_not_of(' ')));
      } else if (line.find("extension_type=" + name + "(") != std::string::npos) {
        inside = true;
      }
    }
    return out;
  }

 private:
  bool accepting() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }
  int port_ = 0;
  pid_t pid_ = -1;
  std::string trace_;
};

TEST_F(AgentHttpsClientTest, ClientHelloOffersTheAgentVersionsCurvesAndHttp11) {
  // s_server presents the fake server's certificate and key, so the run's CA verifies it and the
  // handshake completes.
  SServer s(server_->Dir() + "/server.pem", server_->Dir() + "/server-key.pem", {});
  auto client = NewAgentHttpsClient(s.Url(), "");
  ASSERT_TRUE(client->AddRootCAFromFile(server_->CaCertFile()).has_value());
  auto resp = client->HttpsClient()->Do(http::Request{"GET", s.Url(), {}, ""});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message() << s.Trace();
  // ElementsAre also checks order, so this fixes the groups in the client's preference order as
  // the trace lists them.
  EXPECT_THAT(s.ClientExtension("supported_groups"),
              ::testing::ElementsAre("secp521r1 (P-521) (25)", "ecdh_x25519 (29)", "secp384r1 (P-384) (24)",
                                     "secp256r1 (P-256) (23)"));
  EXPECT_THAT(s.ClientExtension("supported_versions"), ::testing::ElementsAre("TLS 1.3 (772)", "TLS 1.2 (771)"));
  EXPECT_THAT(s.ClientExtension("application_layer_protocol_negotiation"), ::testing::ElementsAre("http/1.1"));
}

TEST_F(AgentHttpsClientTest, OldTlsAndUntrustedServersRefused) {
  {
    // The server allows only TLS 1.1, at the lowest security level, so that it accepts the old
    // ciphers. The client must fail for a reason other than trust after it has sent a ClientHello.
    SServer s(server_->Dir() + "/server.pem", server_->Dir() + "/server-key.pem",
              {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
    auto client = NewAgentHttpsClient(s.Url(), "");
    ASSERT_TRUE(client->AddRootCAFromFile(server_->CaCertFile()).has_value());
    auto resp = client->HttpsClient()->Do(http::Request{"GET", s.Url(), {}, ""});
    ASSERT_FALSE(resp.has_value()) << "TLS 1.1 accepted";
    EXPECT_FALSE(resp.error().Is(ErrUnknownAuthority()));
    EXPECT_THAT(s.Trace(), HasSubstr("ClientHello")) << "the server saw no handshake: " << resp.error().Message();
    // The client must not have offered TLS 1.1 among its versions.
    EXPECT_THAT(s.ClientExtension("supported_versions"), Not(::testing::Contains(HasSubstr("TLS 1.1"))));
  }
  {
    // This server presents a self-signed certificate unrelated to the run's CA, so verification
    // fails as an unknown authority.
    SServer s(kData + "selfsigned.pem", kData + "selfsigned-key.pem", {});
    auto client = NewAgentHttpsClient(s.Url(), "");
    ASSERT_TRUE(client->AddRootCAFromFile(server_->CaCertFile()).has_value());
    auto resp = client->HttpsClient()->Do(http::Request{"GET", s.Url(), {}, ""});
    ASSERT_FALSE(resp.has_value()) << "self-signed server accepted";
    EXPECT_TRUE(resp.error().Is(ErrUnknownAuthority())) << resp.error().Message();
  }
}

}  // namespace
}  // namespace zelvo::agent
