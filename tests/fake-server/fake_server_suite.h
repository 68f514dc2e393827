#pragma once
// A GoogleTest suite whose tests share one fake server, started before the
// suite's first test and stopped after its last.

#include <gtest/gtest.h>

#include <memory>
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
  inline static std::unique_ptr<FakeServer> server_;
};

}  // namespace zelvo::testing
