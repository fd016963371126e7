// The 2PC scenarios use local participants only, so they must pass in a
// process that cannot open a single socket. This binary replaces the C
// library's socket() with one that refuses and counts every call.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/disttxn/disttxn.h"
#include "faithfulness/runner/runner.h"
#include "faithfulness/suites.h"

namespace {
std::atomic<int> socketCalls{0};
}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int socket(int /*domain*/, int /*type*/, int /*protocol*/) {
  ++socketCalls;
  errno = EACCES;
  return -1;
}

namespace {

TEST(TwoPhaseCommitSuiteTest, TheOverrideSeesEverySocketTheCoordinatorOpens) {
  const int before = socketCalls.load();
  EXPECT_FALSE(core::disttxn::sendDistTxnRpc("127.0.0.1", 9, 1, "PREPARE", 100));
  EXPECT_EQ(socketCalls.load(), before + 1);
}

TEST(TwoPhaseCommitSuiteTest, PassesWithoutOpeningASocket) {
  // The report below is the plain one: no colour, every status line.
  for (const char* name : {"TLA_FAITHFULNESS_COLOR", "TLA_FAITHFULNESS_OUTPUT_LEVEL",
                           "TLA_FAITHFULNESS_ABORT_ON_ERROR"}) {
    ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  }
  const char* const argv[] = {"tla_faithfulness", "2PC TLA+ Faithfulness::*"};
  const int before = socketCalls.load();
  testing::internal::CaptureStdout();
  const int status = faithfulness::runProgram(2, argv, {faithfulness::twoPhaseCommitSuite});
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report,
            "\n[Suite] 2PC TLA+ Faithfulness\n"
            "  [OK] Atomicity: all participants commit or all abort\n"
            "  [OK] Atomicity with abort: coordinator can abort before commit\n"
            "  [OK] CoordinatorConsistency: decision is immutable after commit\n");
  EXPECT_EQ(socketCalls.load(), before);
}

}  // namespace
