// The manager against a straightforward model on random operation
// sequences: the model examines every running transaction and every
// version on each step, as the rules read, and keeps no index. Every
// result, every state, every snapshot and the final published versions must
// agree, and the manager's invariant checker must find nothing after every
// step. Time is a clock the test moves, read by both.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/common/bytes.h"
#include "core/deadlock/deadlock.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

struct ModelVersion {
  std::string value;
  TxnId txnId = 0;
  TxnId supersededBy = 0;
  Lsn lsn = 0;
};

struct ModelTxn {
  TxnId id = 0;
  TxnState state = tsActive;
  std::int64_t startTime = 0;
  std::unordered_set<TxnId> snapshotActive;
  std::map<std::string, ModelVersion> writeSet;
};

struct Model {
  std::int64_t timeoutNs = 0;
  std::int64_t now = 0;
  TxnId nextTxnId = 1;
  Lsn nextLsn = 1;
  std::map<TxnId, ModelTxn*> registry;
  std::vector<std::unique_ptr<ModelTxn>> all;
  std::map<std::string, std::vector<ModelVersion>> versions;
  std::shared_ptr<deadlock::DeadlockDetector> detector = deadlock::newDeadlockDetector();

  ModelTxn& begin() {
    auto txn = std::make_unique<ModelTxn>();
    txn->id = nextTxnId++;
    txn->startTime = now;
    for (const auto& [id, other] : registry) {
      txn->snapshotActive.insert(id);
    }
    registry[txn->id] = txn.get();
    all.push_back(std::move(txn));
    return *all.back();
  }

  void end(ModelTxn& txn, TxnState state) {
    txn.state = state;
    registry.erase(txn.id);
  }

  static bool concurrent(const ModelTxn& txn, TxnId other) {
    return txn.snapshotActive.contains(other) || other > txn.id;
  }

  bool write(ModelTxn& txn, const std::string& key, const std::string& value) {
    if (txn.state != tsActive) {
      return false;
    }
    std::vector<ModelTxn*> timedOut;
    for (const auto& [id, other] : registry) {
      if (id != txn.id && now - other->startTime > timeoutNs) {
        timedOut.push_back(other);
      }
    }
    for (ModelTxn* other : timedOut) {
      end(*other, tsAborted);
    }
    for (const auto& [id, other] : registry) {
      if (id != txn.id && other->writeSet.contains(key)) {
        deadlock::addWait(*detector, txn.id, id);
        if (deadlock::hasDeadlock(*detector)) {
          const TxnId victim = deadlock::findDeadlockVictim(*detector);
          deadlock::removeTxn(*detector, victim);
          if (registry.contains(victim)) {
            end(*registry.at(victim), tsAborted);
          }
        }
        return false;
      }
    }
    if (!txn.writeSet.contains(key) && versions.contains(key)) {
      for (const ModelVersion& version : versions.at(key)) {
        if (version.supersededBy == 0 && version.txnId != txn.id &&
            concurrent(txn, version.txnId)) {
          return false;
        }
      }
    }
    txn.writeSet[key] = {value, txn.id, 0, nextLsn++};
    return true;
  }

  static bool visible(const ModelTxn& reader, const ModelVersion& version) {
    const auto committedBefore = [&](TxnId id) { return !concurrent(reader, id); };
    if (version.txnId == reader.id) {
      return version.supersededBy == 0;
    }
    if (!committedBefore(version.txnId)) {
      return false;
    }
    return version.supersededBy == 0 ||
           (version.supersededBy != reader.id && !committedBefore(version.supersededBy));
  }

  std::string read(const ModelTxn& reader, const std::string& key) const {
    if (reader.writeSet.contains(key)) {
      return reader.writeSet.at(key).value;
    }
    const ModelVersion* chosen = nullptr;
    if (versions.contains(key)) {
      for (const ModelVersion& version : versions.at(key)) {
        if (visible(reader, version) && (chosen == nullptr || version.lsn > chosen->lsn)) {
          chosen = &version;
        }
      }
    }
    return chosen == nullptr ? "" : chosen->value;
  }

  bool commit(ModelTxn& txn) {
    if (txn.state != tsActive) {
      return false;
    }
    for (const auto& [key, pending] : txn.writeSet) {
      for (ModelVersion& version : versions[key]) {
        if (version.supersededBy == 0 && version.txnId != txn.id &&
            !concurrent(txn, version.txnId)) {
          version.supersededBy = txn.id;
        }
      }
      versions[key].push_back(pending);
    }
    end(txn, tsCommitted);
    deadlock::removeTxn(*detector, txn.id);
    return true;
  }

  bool rollback(ModelTxn& txn) {
    if (txn.state != tsActive) {
      return false;
    }
    end(txn, tsAborted);
    deadlock::removeTxn(*detector, txn.id);
    return true;
  }
};

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// One random operation on the manager and the model alike: a begin, a
// write, a read, a commit or a rollback of one of the newest transactions.
template <typename Pick>
void applyRandomStep(TxnManager& manager, Model& model,
                     std::vector<std::shared_ptr<Transaction>>& txns, Pick& pick) {
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  const std::vector<std::string> values = {"", "1", "2", "3"};
  const std::size_t operation = txns.empty() ? 0 : pick(10);
  if (operation == 0 || (operation == 1 && txns.size() < 12)) {
    txns.push_back(beginTxn(manager, 0));
    ASSERT_EQ(txns.back()->id, model.begin().id);
    return;
  }
  const std::size_t which = txns.size() - 1 - pick(std::min<std::size_t>(txns.size(), 8));
  Transaction& txn = *txns[which];
  ModelTxn& modelTxn = *model.all[which];
  const std::string& key = keys[pick(keys.size())];
  if (operation <= 5) {
    const std::string& value = values[pick(values.size())];
    ASSERT_EQ(write(manager, txn, key, bytesOf(value)), model.write(modelTxn, key, value));
  } else if (operation <= 8) {
    const ReadResult result = read(manager, txn, key);
    const std::string expected = model.read(modelTxn, key);
    ASSERT_EQ(result.found, !expected.empty());
    ASSERT_EQ(text(result.value), expected);
  } else if (pick(3) == 0) {
    ASSERT_EQ(rollback(manager, txn), model.rollback(modelTxn));
  } else {
    ASSERT_EQ(commit(manager, txn), model.commit(modelTxn));
  }
}

void runRandomSequence(std::uint64_t seed, std::int64_t timeoutMs) {
  SCOPED_TRACE(testing::Message() << "seed " << seed << ", time-out " << timeoutMs);
  std::mt19937_64 random(seed);
  const auto pick = [&](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  const auto now = std::make_shared<std::int64_t>(0);
  const auto manager = newTxnManager(timeoutMs, [now] { return *now; });
  Model model;
  model.timeoutNs = timeoutMs * kNsPerMs;
  std::vector<std::shared_ptr<Transaction>> txns;
  const std::vector<std::int64_t> ticks = {0, 0, kNsPerMs / 2, kNsPerMs};
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    *now += ticks[pick(ticks.size())];
    model.now = *now;
    applyRandomStep(*manager, model, txns, pick);
    if (testing::Test::HasFatalFailure()) {
      return;
    }
    for (std::size_t i = 0; i < txns.size(); ++i) {
      ASSERT_EQ(txns[i]->state, model.all[i]->state) << "transaction " << txns[i]->id;
      ASSERT_EQ(txns[i]->snapshotActive, model.all[i]->snapshotActive)
          << "transaction " << txns[i]->id;
    }
    ASSERT_EQ(checkInvariants(*manager), std::vector<std::string>{});
  }

  ASSERT_EQ(manager->versions.size(), model.versions.size());
  for (const auto& [key, published] : model.versions) {
    SCOPED_TRACE(key);
    const auto& actual = manager->versions.at(key);
    ASSERT_EQ(actual.size(), published.size());
    for (std::size_t i = 0; i < published.size(); ++i) {
      EXPECT_EQ(text(actual[i]->value), published[i].value);
      EXPECT_EQ(actual[i]->txnId, published[i].txnId);
      EXPECT_EQ(actual[i]->supersededBy, published[i].supersededBy);
      EXPECT_EQ(actual[i]->lsn, published[i].lsn);
    }
  }
  EXPECT_EQ(manager->detector->edges, model.detector->edges);
  EXPECT_EQ(manager->txns.size(), model.registry.size());
}

TEST(ReferenceModelTest, RandomSequencesGiveTheStraightforwardOutcomes) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    runRandomSequence(seed, 30000);
  }
}

TEST(ReferenceModelTest, RandomSequencesWhereEveryWriteTimesOutTheOthers) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    runRandomSequence(seed, -1);
  }
}

TEST(ReferenceModelTest, RandomSequencesWhereTransactionsTimeOutAsTheClockMoves) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    runRandomSequence(seed, 2);
  }
}

}  // namespace
}  // namespace core::mvcc
