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

  // The order matters: the first transaction commits before the others begin, so "a" is published,
  // while the write of "b" is left uncommitted and stays pending. The checks are EXPECT because
  // the ASSERT macros return from the function and cannot stand in a constructor.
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
  // The temporary lives to the end of the full expression, so the manager outlasts the check.
  EXPECT_EQ(checkInvariants(*Healthy().manager), std::vector<std::string>{});
  // Each edit sets one record against another that still tells the truth. The index of "b", for
  // example, is made to name 3 as pending writer while the write set holding "b" belongs to 2.
  const std::vector<Corruption> corruptions = {
      {"a registered transaction that is not running",
       [](Healthy& h) { RecordAccess::setState(*h.beside, tsAborted); }},
      {"a key's pending writer that holds nothing",
       [](Healthy& h) { h.indexes().keys.at("b").pendingWriter = h.beside->id; }},
      {"a pending write the index does not know", [](Healthy& h) { h.indexes().keys.erase("b"); }},
      {"an index entry with nothing to keep",
       [](Healthy& h) {
         // Pointing at the real array satisfies the check that an index names its published
         // versions, so the needless entry itself is what remains to be found.
         h.indexes().keys["a"].published = &RecordAccess::mut(h.manager->versions).at("a");
       }},
      {"the last version superseded",
       [](Healthy& h) {
         // The only version of "a" now carries 2, but the last version of a key must carry 0.
         // Since 2 is greater than its writer, 1, the check on the order of writer and successor
         // stays quiet.
         RecordAccess::mut(h.manager->versions->at("a").back()->supersededBy) = h.holder->id;
       }},
      {"a version published twice",
       [](Healthy& h) {
         auto& published = RecordAccess::mut(h.manager->versions)["a"];
         // Both places share one version that nothing supersedes, so the one at 0 is live without
         // being the last.
         published.push_back(published.back());
       }},
      {"a registry count that is off", [](Healthy& h) { ++h.indexes().running; }},
      {"a running transaction shown as ended in the end table",
       [](Healthy& h) {
         // A set low bit means ended, and the rest is the time: for 2 the word is 5, an end at 2.
         // That is not after its begin, and the table then shows one running transaction against
         // two in the list.
         findEnd(*h.indexes().ends, h.holder->id)->word = (h.holder->id << 1) | 1;
       }},
      {"an identifier counter behind a begun transaction",
       [](Healthy& h) { RecordAccess::mut(h.manager->nextTxnId)--; }},
  };
  for (const Corruption& corruption : corruptions) {
    SCOPED_TRACE(corruption.name);
    // A new fixture for each case keeps one corruption from hiding behind another.
    Healthy healthy;
    corruption.apply(healthy);
    // One edit can break several rules, so the number and wording of the faults are left open.
    EXPECT_FALSE(checkInvariants(*healthy.manager).empty());
  }
}

// With reclamation: transaction 1 committed "a" alone; 2 reads beside 3,
// which committed a second version of "a", so the first stays queued until
// 2 ends.
struct Reclaiming {
  std::shared_ptr<TxnManager> manager = newTxnManager(30000, {}, {.reclaimVersions = true});
  std::shared_ptr<Transaction> reader;

  Reclaiming() {
    commitA("1");
    reader = beginTxn(*manager, 0);
    commitA("2");
  }
  // Each call uses up one identifier: 1 for the first, 3 for the second, with the reader taking 2
  // between them.
  void commitA(const std::string& value) const {
    const auto txn = beginTxn(*manager, 0);
    EXPECT_TRUE(write(*manager, *txn, "a", bytesOf(value)));
    EXPECT_TRUE(commit(*manager, *txn));
  }
  ManagerIndexes& indexes() const DBCORE_NO_THREAD_SAFETY_ANALYSIS {
    return RecordAccess::indexes(*manager);
  }
};

TEST(InvariantsTest, EachCorruptionOfTheReclamationStateIsFound) {
  ASSERT_EQ(checkInvariants(*Reclaiming().manager), std::vector<std::string>{});
  // The cases below call pop_back and front on this queue, which must not be empty.
  ASSERT_EQ(Reclaiming().indexes().superseded.size(), 1U);
  struct ReclamationCorruption {
    std::string name;
    std::function<void(Reclaiming&)> apply;
  };
  // Two versions of "a" make one superseded, which must equal the queued entries plus the
  // unreadable count. Dropping the queue entry makes that sum 0.
  const std::vector<ReclamationCorruption> corruptions = {
      {"a superseded version the queue lost",
       [](Reclaiming& r) { r.indexes().superseded.pop_back(); }},
      {"an unreadable count beside the queued entry",
       [](Reclaiming& r) {
         // The sum becomes 2 against one superseded version, and one unreadable version in an
         // array of two also breaks the rule of fewer than half.
         r.indexes().keys["a"] = {.published = &RecordAccess::mut(r.manager->versions).at("a"),
                                  .unreadable = 1};
       }},
      {"an array of three without an index entry",
       [](Reclaiming& r) {
         auto& published = RecordAccess::mut(r.manager->versions).at("a");
         // The extra entry matches the extra superseded version added next, so the totals agree at
         // 2 and the missing index entry stands out. It holds the address of the vector itself,
         // which the insertion does not move.
         r.indexes().superseded.push_back({.readableUntil = 99, .versions = &published});
         published.insert(published.begin(), published.front());
       }},
      {"a queued entry already unreadable",
       [](Reclaiming& r) { r.indexes().superseded.front().readableUntil = 1; }},
      {"a committed id below the mark counted as needed",
       [](Reclaiming& r) {
         auto& ids = RecordAccess::mut(r.manager->committedIds);
         // With no ids counted unneeded, the checker still looks at the front one, and 1 lies
         // below the running reader, 2.
         ids.insert(ids.begin(), 1);
       }},
  };
  for (const ReclamationCorruption& corruption : corruptions) {
    SCOPED_TRACE(corruption.name);
    Reclaiming reclaiming;
    corruption.apply(reclaiming);
    EXPECT_FALSE(checkInvariants(*reclaiming.manager).empty());
  }
  // This manager runs without reclamation, where the queue must be empty. The entry names a real
  // array, so it is not faulted as a stray one.
  Healthy keeping;
  keeping.indexes().superseded.push_back(
      {.readableUntil = 99, .versions = &RecordAccess::mut(keeping.manager->versions).at("a")});
  EXPECT_FALSE(checkInvariants(*keeping.manager).empty()) << "a queue without reclamation";
}

}  // namespace
}  // namespace core::mvcc
