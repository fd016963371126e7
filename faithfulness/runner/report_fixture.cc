// Small suites with known failures, run by report_test as a process. The
// fixture to run is named by the environment variable REPORT_FIXTURE; the
// command-line arguments are test filters, as for tla_faithfulness.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "faithfulness/runner/check.h"

namespace fixture {

enum FixtureState : std::uint8_t { dtsActive, dtsAborted };

// The expected report in report_test contains these names, as in "state was dtsActive", so they
// must keep the enumerators' spelling.
std::string_view toString(FixtureState state) {
  return state == dtsActive ? "dtsActive" : "dtsAborted";
}

}  // namespace fixture

namespace {

using faithfulness::checkpoint;
using faithfulness::runSuite;
using faithfulness::runTest;
using fixture::dtsAborted;

void passingSuites() {
  runSuite("Alpha", [] {
    runTest("first", [] { CHECK(1 + 1 == 2); });
    runTest("second", [] {});
  });
  runSuite("Beta", [] { runTest("third", [] {}); });
}

// Each failed CHECK is reported with its line and column, and report_test compares both. Moving a
// CHECK here means changing the expected positions there.
void failingSuite() {
  runSuite("Failures", [] {
    runTest("loop", [] {
      // A failed CHECK does not leave the test: the loop yields 50 failures but one status line.
      for (int pass = 0; pass < 50; ++pass) {
        CHECK(pass < 0);
      }
    });
    runTest("bare boolean", [] {
      const bool committed = false;
      CHECK(committed);
    });
    runTest("enumeration", [] {
      const fixture::FixtureState state = fixture::dtsActive;
      CHECK(state == dtsAborted);
    });
    runTest("negation and literal", [] {
      const bool aborted = true;
      const std::vector<int> leaders{4, 5};
      CHECK(!aborted);
      // Only the left side is reported, since the right one is a literal.
      CHECK(leaders.size() <= 1);
    });
    runTest("logical", [] {
      const bool found = true;
      const int count = 3;
      CHECK(!found || count == 0);
    });
    runTest("checkpoint", [] {
      // This line is held until the next failure and printed ahead of that failure's own line.
      checkpoint("after step 3");
      CHECK(false);
    });
    runTest("key error", [] { throw core::KeyError("n9"); });
    // An int matches none of the typed handlers in the runner, so the report has an empty message.
    runTest("foreign", [] { throw 42; });
    runTest("still runs", [] {});
  });
}

void brokenSuites() {
  runSuite("Broken", [] {
    runTest("passes", [] {});
    // Thrown outside runTest, this passes through runSuite to runProgram, which ends the run with
    // status 1 before the suite "Never" starts.
    throw std::runtime_error("runner broke");
  });
  runSuite("Never", [] { runTest("unreached", [] {}); });
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = std::getenv("REPORT_FIXTURE");  // NOLINT(concurrency-mt-unsafe)
  // A string_view must not be built from a null pointer, which getenv returns for an unset
  // variable.
  const std::string_view fixture = name == nullptr ? "" : name;
  // Any other name, "passing" included, selects the passing suites.
  void (*suites)() = fixture == "failing"  ? failingSuite
                     : fixture == "broken" ? brokenSuites
                                           : passingSuites;
  return faithfulness::runProgram(argc, argv, {suites});
}
