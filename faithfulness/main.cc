// tla_faithfulness: drives the core's components through scripted scenarios
// and checks the safety properties named after their TLA+ invariants.
//
// Usage: tla_faithfulness [FILTER...]   (every argument is a test filter)
// Exit status: 0 when every test that ran passed, 1 otherwise.
#include "faithfulness/runner/runner.h"
#include "faithfulness/suites.h"

int main(int argc, char** argv) {
  return faithfulness::runProgram(
      argc, argv,
      {faithfulness::raftSuite, faithfulness::mvccSuite, faithfulness::twoPhaseCommitSuite});
}
