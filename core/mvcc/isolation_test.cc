// Snapshot isolation as users know it, shown by small interleavings of
// transactions named A, B, C, ... Each step names its transaction and what
// it must see or get.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/bytes.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

// Plays scripted interleavings of transactions on one thread and checks the result of each step.
// Small functions build the steps, an Interleaving groups them under the property they show, and
// run() carries them out in order after the common setup. A letter stands for one transaction and
// must have a begin step before its other steps. As nothing runs in parallel, a conflicting write
// is expected to fail at once, not to wait for a later step.
enum StepKind : std::uint8_t { kBegin, kWrite, kRead, kCommit, kRollback };

// The kind decides which fields count: a begin uses only the letter, a read ignores succeeds, and
// a commit or rollback ignores key and value.
struct Step {
  char txn = 'A';
  StepKind kind = kBegin;
  std::string key;
  // kWrite: the value written; kRead: the value expected ("" for absent).
  std::string value;
  bool succeeds = true;  // the result expected of kWrite, kCommit, kRollback
};

Step begin(char txn) { return {txn, kBegin, "", "", true}; }
Step writes(char txn, std::string key, std::string value, bool succeeds = true) {
  return {txn, kWrite, std::move(key), std::move(value), succeeds};
}
// An empty value expects the key to be absent, so a key that is present with an empty value cannot
// be expressed.
Step reads(char txn, std::string key, std::string value) {
  return {txn, kRead, std::move(key), std::move(value), true};
}
Step commits(char txn, bool succeeds = true) { return {txn, kCommit, "", "", succeeds}; }
Step rollsBack(char txn) { return {txn, kRollback, "", "", true}; }

struct Interleaving {
  std::string property;
  std::vector<Step> steps;
};

// The committed starting state that each interleaving builds on: x = 1 and
// y = 1, written by transaction S.
const std::vector<Step> kSetup = {begin('S'), writes('S', "x", "1"), writes('S', "y", "1"),
                                  commits('S')};

// Each call makes its own manager, so no interleaving sees the commits of another.
void run(const Interleaving& interleaving) {
  const auto manager = newTxnManager(30000);
  // Holds every begun transaction until the run ends; a second begin under the same letter would
  // replace the first.
  std::map<char, std::shared_ptr<Transaction>> txns;
  std::vector<Step> steps = kSetup;
  steps.insert(steps.end(), interleaving.steps.begin(), interleaving.steps.end());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // The index counts the setup too: its steps are 0 to 3, so the first step of the interleaving
    // is reported as step 4.
    SCOPED_TRACE(testing::Message() << "step " << i << " of transaction " << step.txn);
    if (step.kind == kBegin) {
      txns[step.txn] = beginTxn(*manager, 0);
      continue;
    }
    // Without this, operator[] below would insert a null pointer and the next line would
    // dereference it. A failure leaves only this run; the test goes on with the next interleaving.
    ASSERT_TRUE(txns.contains(step.txn));
    Transaction& txn = *txns[step.txn];
    switch (step.kind) {
      case kWrite:
        EXPECT_EQ(write(*manager, txn, step.key, bytesOf(step.value)), step.succeeds);
        break;
      case kRead: {
        const ReadResult result = read(*manager, txn, step.key);
        // The value alone could not tell an absent key from an empty one, so both parts of the
        // result are compared.
        EXPECT_EQ(result.found, !step.value.empty());
        EXPECT_EQ(result.value, bytesOf(step.value));
        break;
      }
      case kCommit:
        EXPECT_EQ(commit(*manager, txn), step.succeeds);
        break;
      case kRollback:
        EXPECT_EQ(rollback(*manager, txn), step.succeeds);
        break;
      // Begin steps were handled before the switch; the case is here so that the switch names
      // every kind.
      case kBegin:
        break;
    }
  }
}

TEST(IsolationTest, SnapshotIsolationHoldsForEachInterleaving) {
  // In the deadlock case A holds x and B holds y, and each is refused the other's key. A can still
  // commit, B cannot, so C reads A's x and the setup's y. In the second lost update case B is
  // refused even though A is no longer running, because A committed after B began; C, begun after
  // that commit, may write x. Under write skew the two write sets do not meet, so both commits
  // succeed.
  const std::vector<Interleaving> interleavings = {
      {"no dirty read: an uncommitted write is not seen",
       {begin('A'), writes('A', "x", "2"), begin('B'), reads('B', "x", "1"), commits('A'),
        reads('B', "x", "1"), begin('C'), reads('C', "x", "2")}},
      {"no read of an aborted write",
       {begin('A'), writes('A', "x", "2"), rollsBack('A'), begin('B'), reads('B', "x", "1")}},
      {"no read of a deadlock victim's write",
       {begin('A'), begin('B'), writes('A', "x", "A"), writes('B', "y", "B"),
        writes('A', "y", "A", false), writes('B', "x", "B", false), commits('B', false),
        commits('A'), begin('C'), reads('C', "x", "A"), reads('C', "y", "1")}},
      {"no lost update: the second writer of a running write is refused",
       {begin('A'), begin('B'), reads('A', "x", "1"), reads('B', "x", "1"), writes('A', "x", "2"),
        writes('B', "x", "2", false), commits('A'), rollsBack('B'), begin('C'),
        reads('C', "x", "2")}},
      {"no lost update: the second writer is refused after the first has committed",
       {begin('A'), begin('B'), reads('B', "x", "1"), writes('A', "x", "2"), commits('A'),
        writes('B', "x", "2", false), rollsBack('B'), begin('C'), reads('C', "x", "2"),
        writes('C', "x", "3"), commits('C')}},
      {"snapshot reads stay stable while others commit",
       {begin('A'), reads('A', "x", "1"), begin('B'), writes('B', "x", "2"),
        writes('B', "z", "new"), commits('B'), reads('A', "x", "1"), reads('A', "z", ""),
        begin('C'), writes('C', "x", "3"), commits('C'), reads('A', "x", "1")}},
      {"a transaction sees its own writes over its snapshot",
       {begin('A'), writes('A', "x", "2"), reads('A', "x", "2"), reads('A', "y", "1")}},
      {"write skew on two different keys is allowed",
       {begin('A'), begin('B'), reads('A', "x", "1"), reads('A', "y", "1"), reads('B', "x", "1"),
        reads('B', "y", "1"), writes('A', "x", "0"), writes('B', "y", "0"), commits('A'),
        commits('B'), begin('C'), reads('C', "x", "0"), reads('C', "y", "0")}},
  };
  for (const Interleaving& interleaving : interleavings) {
    // Together with the trace inside run(), a failure names both the property and the step.
    SCOPED_TRACE(interleaving.property);
    run(interleaving);
  }
}

}  // namespace
}  // namespace core::mvcc
