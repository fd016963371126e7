// The manager, its records, its clock and beginning a transaction.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/mvcc/internal/clock.h"
#include "core/mvcc/internal/record_pool.h"
#include "core/mvcc/internal/records.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

// Builds managers and transactions, and starts each transaction under its manager's lock. A
// manager takes a serial from this process-wide counter and copies it into every transaction it
// begins, so ownership does not rest on an address that may be reused. Beginning a transaction
// fixes its snapshot range and start time first, then takes the identifier and registers it.
// Destroying a manager unlinks whatever is still registered.
std::atomic<std::uint64_t> managersMade{0};

}  // namespace

std::string_view toString(TxnState state) {
  switch (state) {
    case tsActive:
      return "tsActive";
    case tsCommitted:
      return "tsCommitted";
    case tsAborted:
      return "tsAborted";
  }
  // Reached only by a value outside the enumerators, such as static_cast<TxnState>(3).
  return "";
}

std::string toString(TxnId id) { return std::to_string(id); }

std::ostream& operator<<(std::ostream& out, TxnState state) { return out << toString(state); }

std::ostream& operator<<(std::ostream& out, const AtomicTxnState& state) {
  return out << static_cast<TxnState>(state);
}

Version::Version(RecordKey /*key*/, std::string keyText, Bytes bytes, TxnId writer, Lsn number)
    : key(std::move(keyText)), value(std::move(bytes)), txnId(writer), lsn(number) {}

Transaction::Transaction(RecordKey /*key*/, TxnId txnId, std::uint8_t txnMode,
                         SnapshotView snapshot, std::int64_t began, std::uint64_t managerSerial)
    : id(txnId),
      mode(txnMode),
      snapshotActive(std::move(snapshot)),
      snapshotMax(txnId),
      startTime(began),
      managerSerial_(managerSerial) {}

// indexes_ must be initialised before txns, which keeps a pointer to what it owns.
TxnManager::TxnManager(RecordKey /*key*/, std::int64_t timeoutMs, Clock clock,
                       TxnManagerOptions choices)
    : indexes_(std::make_unique<ManagerIndexes>()),
      txns(*indexes_),
      txnTimeoutMs(timeoutMs),
      detector(deadlock::newDeadlockDetector()),
      options(choices) {
  // Relaxed order is enough because only uniqueness matters; the first manager gets 1.
  indexes_->serial = managersMade.fetch_add(1, std::memory_order_relaxed) + 1;
  indexes_->clock = std::move(clock);
}

TxnManager::~TxnManager() {
  // Running transactions hold the registry's share of themselves; release
  // it so that they live exactly as long as their callers hold them.
  std::vector<std::shared_ptr<Transaction>> released;
  // Reserving up front keeps push_back from allocating while the list is half unlinked.
  released.reserve(indexes_->running);
  for (Transaction* txn = indexes_->oldest; txn != nullptr;) {
    // Read the neighbour before the links are cleared, or the walk would stop here.
    Transaction* const newer = RecordAccess::newer(*txn);
    RecordAccess::older(*txn) = nullptr;
    RecordAccess::newer(*txn) = nullptr;
    // The transaction holds this share of itself, so it would never be freed if the share stayed
    // in place.
    released.push_back(std::move(RecordAccess::registryEntry(*txn).second));
    txn = newer;
  }
}

std::shared_ptr<TxnManager> newTxnManager(std::int64_t txnTimeoutMs, Clock clock) {
  return newTxnManager(txnTimeoutMs, std::move(clock), TxnManagerOptions{});
}

std::shared_ptr<TxnManager> newTxnManager(std::int64_t txnTimeoutMs, Clock clock,
                                          TxnManagerOptions options) {
  return std::make_shared<TxnManager>(RecordAccess::key(), txnTimeoutMs, std::move(clock), options);
}

// Clamps a clock that steps back: readings 50, 40, 60 return 50, 50, 60. The flag lets the first
// reading through even when it is negative. beginTxn calls this with the manager's lock held, so
// the clock must not call back into the manager.
std::int64_t readClock(ManagerIndexes& indexes) {
  const std::int64_t reading = indexes.clock ? indexes.clock() : monotonicNowNs();
  if (!indexes.readClock || reading > indexes.lastReading) {
    indexes.lastReading = reading;
    indexes.readClock = true;
  }
  return indexes.lastReading;
}

std::shared_ptr<Transaction> beginTxn(TxnManager& manager, std::uint8_t mode) {
  const core::MutexLock guard(RecordAccess::lock(manager));
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  // Everything that can fail comes first: the identifier is taken, and the
  // transaction registered, only once its record and its end-table entry
  // have their memory.
  const TxnId id = manager.nextTxnId;
  reserveOneMore(indexes.ends->entries);
  // Everyone registered now began before this one and has not ended.
  const TxnId first = indexes.oldest == nullptr ? id : indexes.oldest->id;
  std::shared_ptr<const EndStamps> ends;
  if (first != id) {
    ends = indexes.ends;
  }
  auto txn = std::allocate_shared<Transaction>(
      RecordPoolAllocator<Transaction>{}, RecordAccess::key(), id, mode,
      SnapshotView(RecordAccess::key(), std::move(ends), first, id, indexes.running),
      readClock(indexes), indexes.serial);
  // The lock has been held since nextTxnId was read, so the identifier is still the one in the
  // record.
  allocTxnId(manager);
  registerTxn(manager, txn);
  return txn;
}

}  // namespace core::mvcc
