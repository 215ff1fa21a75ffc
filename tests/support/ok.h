// Assertions that a step succeeded, reporting the error's text when it did not.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"

namespace vantle::testing {

inline ::testing::AssertionResult isOK(const char* expression, const Error& err) {
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << err.message();
}

}  // namespace vantle::testing

#define EXPECT_OK(expression) EXPECT_PRED_FORMAT1(::vantle::testing::isOK, expression)
#define ASSERT_OK(expression) ASSERT_PRED_FORMAT1(::vantle::testing::isOK, expression)
