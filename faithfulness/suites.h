// The three scenario suites of tla_faithfulness, in the order they run.
//
// Each test builds its own component instances, drives them by direct calls
// and checks a safety property named after an invariant of the component's
// TLA+ model. Nothing passes from one test to the next.
#pragma once

namespace faithfulness {

void raftSuite();
void mvccSuite();
void twoPhaseCommitSuite();

}  // namespace faithfulness
