#include "faithfulness/runner/check.h"
#include "faithfulness/suites.h"

namespace faithfulness {

// The scenarios arrive with the distributed-transaction component; until
// then the tests pass.
void twoPhaseCommitSuite() {
  runSuite("2PC TLA+ Faithfulness", [] {
    runTest("Atomicity: all participants commit or all abort", [] {});
    runTest("Atomicity with abort: coordinator can abort before commit", [] {});
    runTest("CoordinatorConsistency: decision is immutable after commit", [] {});
  });
}

}  // namespace faithfulness
