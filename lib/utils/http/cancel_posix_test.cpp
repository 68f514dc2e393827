// A request's cancel check against a server that takes the connection and
// never answers: the request ends when the check says so, and a request
// already cancelled never connects.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "lib/utils/http/https-transport.h"
#include "tests/support/process.h"

namespace zelvo::http {
namespace {

using namespace std::chrono_literals;

class SilentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = testing::ListenOnLoopback();
    ASSERT_GE(listener_.fd, 0);
  }
  void TearDown() override {
    if (listener_.fd >= 0) ::close(listener_.fd);
  }
  // A client whose own limit is far beyond what any of these requests may take.
  Result<Response> get(CancelCheck cancelled) const {
    ClientOptions options;
    options.timeout = 120s;
    CurlClient client(std::make_shared<CurlTransport>(), options);
    Request request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(listener_.port) + "/never";
    request.cancelled = std::move(cancelled);
    return client.Do(request);
  }
  bool connectionWaiting() const {
    pollfd p{listener_.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  testing::LoopbackListener listener_;
};

TEST_F(SilentServer, CancelCheckEndsARequestWaitingForItsReply) {
  const auto start = std::chrono::steady_clock::now();
  auto reply = get([&] { return std::chrono::steady_clock::now() - start > 300ms; });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().Is(ErrRequestCancelled())) << reply.error().Message();
  EXPECT_EQ(reply.error().Message(),
            "Get \"http://127.0.0.1:" + std::to_string(listener_.port) + "/never\": request cancelled");
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(connectionWaiting());  // the request had reached the server
}

TEST_F(SilentServer, RequestCancelledBeforeItStartsConnectsNowhere) {
  auto reply = get([] { return true; });
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().Is(ErrRequestCancelled())) << reply.error().Message();
  EXPECT_FALSE(connectionWaiting());
}

}  // namespace
}  // namespace zelvo::http
