// FUZZ_REQUIRE(condition): the one way a fuzz target states a property of
// the code under test. A condition that does not hold prints its source text
// and location and aborts, which libFuzzer reports as a crash and saves the
// input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void propertyFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_REQUIRE(condition) \
  ((condition) ? static_cast<void>(0) : ::fuzz::propertyFailed(#condition, __FILE__, __LINE__))
