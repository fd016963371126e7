// The manager against a straightforward model on random operation
// sequences: the model examines every running transaction and every
// version on each step, as the rules read, and keeps no index. Every
// result, every state, every snapshot and the final published versions must
// agree, and the manager's invariant checker must find nothing after every
// step. Time is a clock the test moves, read by both. With reclamation on,
// the manager's arrays are what is left of the model's once what no
// running transaction can read has gone, and only an ended transaction's
// read may find nothing where the model finds a value.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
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
  // Each commit's id and the identifier handed out next when it ran.
  std::vector<std::pair<TxnId, TxnId>> committed;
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
      deadlock::removeTxn(*detector, other->id);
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
    committed.emplace_back(txn.id, nextTxnId);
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
    if (manager.options.reclaimVersions && modelTxn.state != tsActive && !result.found) {
      return;  // what it saw may have been freed since it ended
    }
    ASSERT_EQ(result.found, !expected.empty());
    ASSERT_EQ(text(result.value), expected);
    const std::shared_ptr<const Bytes> shared = readShared(manager, txn, key);
    ASSERT_EQ(shared ? text(*shared) : "", expected);
  } else if (pick(3) == 0) {
    ASSERT_EQ(rollback(manager, txn), model.rollback(modelTxn));
  } else {
    ASSERT_EQ(commit(manager, txn), model.commit(modelTxn));
  }
}

// With reclamation, the manager's array of a key is a suffix of the
// model's, and every version before it is invisible to every running
// transaction; so is the list of committed ids, less only identifiers
// below the oldest running transaction's.
void expectWhatIsKept(const TxnManager& manager, const Model& model) {
  const bool reclaim = manager.options.reclaimVersions;
  const TxnId mark = model.registry.empty() ? model.nextTxnId : model.registry.begin()->first;
  ASSERT_EQ(manager.versions.size(), model.versions.size());
  for (const auto& [key, published] : model.versions) {
    SCOPED_TRACE(key);
    const auto& actual = manager.versions.at(key);
    ASSERT_LE(actual.size(), published.size());
    const std::size_t dropped = published.size() - actual.size();
    if (!reclaim) {
      ASSERT_EQ(dropped, 0U);
    }
    for (std::size_t i = 0; i < dropped; ++i) {
      EXPECT_NE(published[i].supersededBy, 0U) << "dropped version " << i;
      for (const auto& [id, running] : model.registry) {
        EXPECT_FALSE(Model::visible(*running, published[i])) << "dropped version " << i;
      }
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
      const ModelVersion& kept = published[dropped + i];
      EXPECT_EQ(text(actual[i]->value), kept.value);
      EXPECT_EQ(actual[i]->txnId, kept.txnId);
      EXPECT_EQ(actual[i]->supersededBy, kept.supersededBy);
      EXPECT_EQ(actual[i]->lsn, kept.lsn);
    }
  }
  const std::vector<TxnId>& ids = manager.committedIds;
  ASSERT_LE(ids.size(), model.committed.size());
  const std::size_t droppedIds = model.committed.size() - ids.size();
  if (!reclaim) {
    ASSERT_EQ(droppedIds, 0U);
  }
  for (std::size_t i = 0; i < model.committed.size(); ++i) {
    if (i < droppedIds) {
      EXPECT_LT(model.committed[i].first, mark) << "dropped id " << model.committed[i].first;
    } else {
      EXPECT_EQ(ids[i - droppedIds], model.committed[i].first);
    }
  }
}

void runRandomSequence(std::uint64_t seed, std::int64_t timeoutMs, bool reclaim) {
  SCOPED_TRACE(testing::Message() << "seed " << seed << ", time-out " << timeoutMs
                                  << (reclaim ? ", reclaiming" : ""));
  std::mt19937_64 random(seed);
  const auto pick = [&](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  const auto now = std::make_shared<std::int64_t>(0);
  const auto manager =
      newTxnManager(timeoutMs, [now] { return *now; }, {.reclaimVersions = reclaim});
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
    if (reclaim) {
      expectWhatIsKept(*manager, model);
      if (testing::Test::HasFatalFailure()) {
        return;
      }
    }
  }
  expectWhatIsKept(*manager, model);
  EXPECT_EQ(manager->detector->edges, model.detector->edges);
  EXPECT_EQ(manager->txns.size(), model.registry.size());
}

class ReferenceModelTest : public testing::TestWithParam<bool> {};

// With reclamation each step also compares what is kept, so fewer seeds
// keep the run short.
std::uint64_t seeds(std::uint64_t count) {
  return testing::TestWithParam<bool>::GetParam() ? count / 3 : count;
}

TEST_P(ReferenceModelTest, RandomSequencesGiveTheStraightforwardOutcomes) {
  for (std::uint64_t seed = 1; seed <= seeds(60); ++seed) {
    runRandomSequence(seed, 30000, GetParam());
  }
}

TEST_P(ReferenceModelTest, RandomSequencesWhereEveryWriteTimesOutTheOthers) {
  for (std::uint64_t seed = 1; seed <= seeds(30); ++seed) {
    runRandomSequence(seed, -1, GetParam());
  }
}

TEST_P(ReferenceModelTest, RandomSequencesWhereTransactionsTimeOutAsTheClockMoves) {
  for (std::uint64_t seed = 1; seed <= seeds(60); ++seed) {
    runRandomSequence(seed, 2, GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Reclamation, ReferenceModelTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "On" : "Off";
                         });

}  // namespace
}  // namespace core::mvcc
