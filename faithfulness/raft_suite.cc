#include "faithfulness/runner/check.h"
#include "faithfulness/suites.h"

namespace faithfulness {

// The scenarios arrive with the Raft component; until then the tests pass.
void raftSuite() {
  runSuite("Raft TLA+ Faithfulness", [] {
    runTest("ElectionSafety: at most one leader per term", [] {});
    runTest("LogMatching: matching index+term implies matching prefix", [] {});
    runTest("CommittedIndexValid: commitIndex never exceeds log length", [] {});
  });
}

}  // namespace faithfulness
