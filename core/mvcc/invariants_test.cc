// The invariant checker finds each kind of inconsistency between a
// manager's records and its indexes. No operation can make one, so each case
// breaks a healthy manager from inside the component.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/bytes.h"
#include "core/mvcc/internal/records.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

// Transaction 1 committed "a"; 2 and 3 run, 2 holding a pending write of
// "b", and 3 began beside 2.
struct Healthy {
  std::shared_ptr<TxnManager> manager = newTxnManager(30000);
  std::shared_ptr<Transaction> first;
  std::shared_ptr<Transaction> holder;
  std::shared_ptr<Transaction> beside;

  Healthy() {
    first = beginTxn(*manager, 0);
    EXPECT_TRUE(write(*manager, *first, "a", bytesOf("1")));
    EXPECT_TRUE(commit(*manager, *first));
    holder = beginTxn(*manager, 0);
    EXPECT_TRUE(write(*manager, *holder, "b", bytesOf("2")));
    beside = beginTxn(*manager, 0);
  }
  // The corruptions edit the indexes on this one thread, with no operation
  // running, so they need not hold the manager's lock.
  ManagerIndexes& indexes() const DBCORE_NO_THREAD_SAFETY_ANALYSIS {
    return RecordAccess::indexes(*manager);
  }
};

struct Corruption {
  std::string name;
  std::function<void(Healthy&)> apply;
};

TEST(InvariantsTest, AHealthyManagerHasNoFaultAndEachCorruptionIsFound) {
  EXPECT_EQ(checkInvariants(*Healthy().manager), std::vector<std::string>{});
  const std::vector<Corruption> corruptions = {
      {"a registered transaction that is not running",
       [](Healthy& h) { RecordAccess::setState(*h.beside, tsAborted); }},
      {"a key's pending writer that holds nothing",
       [](Healthy& h) { h.indexes().keys.at("b").pendingWriter = h.beside->id; }},
      {"a pending write the index does not know", [](Healthy& h) { h.indexes().keys.erase("b"); }},
      {"the last version superseded",
       [](Healthy& h) {
         RecordAccess::mut(h.manager->versions->at("a").back()->supersededBy) = h.holder->id;
       }},
      {"a version published twice",
       [](Healthy& h) {
         auto& published = RecordAccess::mut(h.manager->versions)["a"];
         published.push_back(published.back());
       }},
      {"a registry count that is off", [](Healthy& h) { ++h.indexes().running; }},
      {"a running transaction shown as ended in the end table",
       [](Healthy& h) {
         findEnd(*h.indexes().ends, h.holder->id)->word = (h.holder->id << 1) | 1;
       }},
      {"an identifier counter behind a begun transaction",
       [](Healthy& h) { RecordAccess::mut(h.manager->nextTxnId)--; }},
  };
  for (const Corruption& corruption : corruptions) {
    SCOPED_TRACE(corruption.name);
    Healthy healthy;
    corruption.apply(healthy);
    EXPECT_FALSE(checkInvariants(*healthy.manager).empty());
  }
}

}  // namespace
}  // namespace core::mvcc
