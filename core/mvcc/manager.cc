// The manager, its counters, snapshots and beginning a transaction.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "core/deadlock/deadlock.h"
#include "core/mvcc/clock.h"
#include "core/mvcc/mvcc.h"
#include "core/mvcc/registry.h"

namespace core::mvcc {
namespace {

std::atomic<std::uint64_t> shiftedStartTimes{0};

}  // namespace

std::uint64_t startTimeShifts() { return shiftedStartTimes.load(std::memory_order_acquire); }

StartTime& StartTime::operator=(std::int64_t ns) {
  ns_ = ns;
  shiftedStartTimes.fetch_add(1, std::memory_order_acq_rel);
  return *this;
}

std::string_view toString(TxnState state) {
  switch (state) {
    case tsActive:
      return "tsActive";
    case tsCommitted:
      return "tsCommitted";
    case tsAborted:
      return "tsAborted";
  }
  return "";
}

std::string toString(TxnId id) { return std::to_string(id); }

std::ostream& operator<<(std::ostream& out, TxnState state) { return out << toString(state); }

std::ostream& operator<<(std::ostream& out, const AtomicTxnState& state) {
  return out << static_cast<TxnState>(state);
}

std::shared_ptr<TxnManager> newTxnManager(std::int64_t txnTimeoutMs) {
  auto manager = std::make_shared<TxnManager>();
  manager->txnTimeoutMs = txnTimeoutMs;
  manager->detector = deadlock::newDeadlockDetector();
  manager->startTimeShiftsSeen = startTimeShifts();
  return manager;
}

TxnId allocTxnId(TxnManager& manager) { return manager.nextTxnId++; }

Lsn allocLsn(TxnManager& manager) { return manager.nextLsn++; }

Snapshot getSnapshot(const TxnManager& manager, TxnId self) {
  Snapshot snapshot;
  snapshot.active.reserve(manager.running.size());
  for (const RunningTxn& running : manager.running) {
    if (running.id != self) {
      snapshot.active.insert(running.id);
    }
  }
  snapshot.maxId = manager.nextTxnId - 1;
  return snapshot;
}

std::shared_ptr<Transaction> beginTxn(TxnManager& manager, std::uint8_t mode) {
  const std::lock_guard guard(manager.lock);
  const TxnId id = allocTxnId(manager);
  Snapshot snapshot = getSnapshot(manager, id);
  auto txn = std::make_shared<Transaction>();
  txn->id = id;
  txn->mode = mode;
  txn->snapshotActive = std::move(snapshot.active);
  txn->snapshotMax = snapshot.maxId;
  txn->startTime.stamp(monotonicNowNs());
  registerTxn(manager, txn);
  return txn;
}

}  // namespace core::mvcc
