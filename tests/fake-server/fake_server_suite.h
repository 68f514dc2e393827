#pragma once
// A GoogleTest suite whose tests share one fake server, started before the
// suite's first test and stopped after its last.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "tests/fake-server/fake_server.h"

namespace zelvo::testing {

class FakeServerSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto started = FakeServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server_ = std::move(*started);
  }
  static void TearDownTestSuite() { server_.reset(); }

 protected:
  // Sends `body` to one of the server's test services (reads its record when
  // empty); a failure fails the test and gives an empty object.
  static json::Value Control(const std::string& service, const std::string& body = "") {
    auto reply = server_->Control(service, body);
    EXPECT_TRUE(reply.has_value()) << reply.error().Message();
    return reply ? *reply : json::Value::object();
  }

  inline static std::unique_ptr<FakeServer> server_;
};

}  // namespace zelvo::testing
