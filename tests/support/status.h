#pragma once
// GoogleTest assertions on zelvo::Result and zelvo::Status that print the
// error's text when they fail.

#include <gtest/gtest.h>

#include "lib/base/error.h"

namespace zelvo::testing {

template <typename R>
::testing::AssertionResult IsOk(const R& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << result.error().Message();
}

}  // namespace zelvo::testing

#define ASSERT_OK(expr) ASSERT_TRUE(::zelvo::testing::IsOk(expr))
#define EXPECT_OK(expr) EXPECT_TRUE(::zelvo::testing::IsOk(expr))
