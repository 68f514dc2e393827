// The transport against the fake Zelvo server over real TLS: on Unix a server
// of the test's own, under Wine the one that the Windows stage runs on the
// Linux side. The server's certificate chains to the run's own CA only.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/http/https-transport.h"
#include "tests/fake-server/fake_server.h"

namespace zelvo::http {
namespace {

class HttpsFakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::FakeServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server_ = std::move(*started);
  }

  Result<Response> Get(const std::shared_ptr<CurlTransport>& transport, Headers headers = {}) const {
    ClientOptions options;
    options.timeout = std::chrono::seconds(30);
    CurlClient client(transport, options);
    Request request;
    request.method = "GET";
    request.url = server_->BaseURL() + "/_fake/echo";
    request.headers = std::move(headers);
    return client.Do(request);
  }

  std::unique_ptr<testing::FakeServer> server_;
};

TEST_F(HttpsFakeServerTest, RunsCaGivenTheRequestSucceeds) {
  for (const char* file : {"ca.der", "server.der"}) {
    auto transport = std::make_shared<CurlTransport>();
    ASSERT_TRUE(transport->AddRootCA(server_->ReadDer(file)).has_value()) << file;
    auto reply = Get(transport);
    ASSERT_TRUE(reply.has_value()) << file << ": " << reply.error().Message();
    EXPECT_EQ(reply->status_code, 200) << file;
  }
  auto pem = std::make_shared<CurlTransport>();
  ASSERT_TRUE(pem->AddRootCAFromFile(server_->CaCertFile()).has_value());
  auto reply = Get(pem);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status_code, 200);
}

TEST_F(HttpsFakeServerTest, WithoutTheRunsCaTheServerIsUnknown) {
  // The system's anchors (the certificate store on Windows) know no such CA.
  auto system = Get(std::make_shared<CurlTransport>());
  ASSERT_FALSE(system.has_value());
  EXPECT_TRUE(system.error().Is(ErrUnknownAuthority())) << system.error().Message();

  // Nor does an added anchor that is not the run's.
  auto other = std::make_shared<CurlTransport>();
  other->TrustOnlyAddedAnchors();
  auto none = Get(other);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrUnknownAuthority())) << none.error().Message();
}

// Handshakes at once on one transport: every TLS context takes the one anchor
// store, and the shared session cache offers all of them the session of the
// first request. The server closes each connection, so every request of
// every round is a new handshake.
TEST_F(HttpsFakeServerTest, ConcurrentHandshakesShareTheTransport) {
  auto transport = std::make_shared<CurlTransport>();
  ASSERT_TRUE(transport->AddRootCA(server_->ReadDer("ca.der")).has_value());
  const Headers close = {{"Connection", "close"}};
  auto first = Get(transport, close);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->status_code, 200);

  constexpr int kThreads = 8, kRounds = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds && failures[i].empty(); ++r) {
        auto reply = Get(transport, close);
        if (!reply) {
          failures[i] = reply.error().Message();
        } else if (reply->status_code != 200) {
          failures[i] = reply->status;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
}

}  // namespace
}  // namespace zelvo::http
