/*
 * Checks that the message and the type name are still those of the derived class when an error is
 * caught or read through a base.
 */
#include "core/common/error.h"

#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

TEST(ErrorTest, KeyErrorNamesTheMissingKeyAndItsType) {
  try {
    throw KeyError("n4");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "key not found: n4");
    EXPECT_STREQ(e.typeName(), "KeyError");
  }
}

TEST(ErrorTest, EveryErrorIsARuntimeErrorWithItsOwnTypeName) {
  const ValueError value("Invalid enum value: x");
  const Error plain("boom");
  // Through the standard base only what() can be reached; typeName() is first declared in
  // core::Error.
  const std::runtime_error& asRuntime = value;
  EXPECT_STREQ(asRuntime.what(), "Invalid enum value: x");
  EXPECT_STREQ(value.typeName(), "ValueError");
  EXPECT_STREQ(plain.typeName(), "Error");
}

}  // namespace
}  // namespace core
