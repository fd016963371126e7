// The 2PC step language: lines read back as they were written, and a line
// that is not a step is refused with the reason.
#include "tools/tla_explore/twopc/twopc_step.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace explore::twopc {
namespace {

TEST(TwoPcStepTest, LinesReadBackAsWritten) {
  // Equality with the input holds only for lines in the form formatStep writes, so the nodes here
  // stand in name order.
  for (const std::string line :
       {"begin", "add t1 l1", "add t12 r3", "prepare t1", "prepare t2 r1=ok r3=refuse",
        "prepare t1 r1=delay,close r2=close", "commit t4 r2=ok,refuse", "rollback t1 r1=close",
        "prepare t2 r1=okay r2=ok,blank-ok r3=late", "commit t1 r3=ok-and-more",
        "rollback t3 r2=silent", "prepare t1 r1=ok-unended"}) {
    EXPECT_EQ(formatStep(parseStep(line)), line);
  }
  // A round trip alone would miss an error that parsing and formatting share, so the fields are
  // checked directly too. r1 is not named in the line and gives an empty list.
  const Step step = parseStep("commit t3 r2=ok,refuse");
  EXPECT_EQ(step.verb, svCommit);
  EXPECT_EQ(step.txn, 3U);
  EXPECT_EQ(answersOf(step, "r2"), (std::vector<ParticipantAnswer>{paOk, paRefuse}));
  EXPECT_TRUE(answersOf(step, "r1").empty());
}

TEST(TwoPcStepTest, RefusesLinesThatAreNotSteps) {
  // The cases follow the order of the checks in parseStep: verb, number of words, transaction,
  // then answers. The 23-digit number is too large for a 64-bit std::size_t. The last two lines
  // hold a doubled and a trailing space, each of which makes an empty word: the first is read as
  // the transaction, the second as NODE=ANSWERS.
  for (const std::string line : {"",
                                 "fly t1",
                                 "begin t1",
                                 "add",
                                 "add t1",
                                 "add t1 x9",
                                 "add t1 r1 r2",
                                 "prepare",
                                 "prepare 1",
                                 "prepare t",
                                 "prepare t0",
                                 "prepare t01",
                                 "prepare tx",
                                 "prepare t99999999999999999999999",
                                 "prepare t1 l1=ok",
                                 "prepare t1 r1",
                                 "prepare t1 r1=",
                                 "prepare t1 r1=yes",
                                 "prepare t1 r1=ok,ok,ok",
                                 "prepare t1 r1=ok r1=refuse",
                                 "rollback t1 r1=ok,ok",
                                 "commit  t1",
                                 "commit t1 "}) {
    // Printing the line tells which case failed, since all of them share this one assertion.
    EXPECT_THROW(parseStep(line), std::invalid_argument) << line;
  }
}

}  // namespace
}  // namespace explore::twopc
