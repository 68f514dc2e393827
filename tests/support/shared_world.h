#pragma once
// A GoogleTest suite whose tests share one costly set-up (servers, an agent,
// sshd), made before the first test and torn down after the last. `World` is
// default-constructible, has `void setUp()` and the strings `skip` (why the
// suite cannot run here: its tests are skipped) and `error` (why the set-up
// failed: its tests fail). The world lives in `*slot`, where the tests reach it.

#include <gtest/gtest.h>

namespace zelvo::testing {

template <typename World, World** slot>
class SharedWorldSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    *slot = new World();
    (*slot)->setUp();
  }
  static void TearDownTestSuite() {
    delete *slot;
    *slot = nullptr;
  }
  void SetUp() override {
    if (!(*slot)->skip.empty()) GTEST_SKIP() << (*slot)->skip;
    ASSERT_TRUE((*slot)->error.empty()) << (*slot)->error;
  }
};

}  // namespace zelvo::testing
