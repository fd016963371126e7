// Visibility and reads.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mvcc/internal/records.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

// Whether the registry holds id in a state other than tsCommitted. Since
// the registry holds only running transactions, a published version's
// writer or superseder never is; the rules using it still define the
// predicate for any registry.
bool registeredUncommitted(const TxnManager& manager, TxnId id) {
  const Transaction* txn = registered(RecordAccess::indexes(manager), id);
  return txn != nullptr && txn->state != tsCommitted;
}

// Whether the reader's snapshot shows the version's writer as finished
// before the reader began. Writers of a key's array committed in array
// order, so the versions for which this holds form a prefix of the array.
bool committedBeforeReader(const Transaction& reader, const Version& version) {
  return version.txnId <= reader.snapshotMax && !inSnapshot(reader, version.txnId);
}

// The visible version with the highest log sequence number among the
// key's published ones. Each version was superseded by the writer of the
// next, so only the last one committed before the reader began can be
// visible, and its number is the highest of those that are. It is found by
// galloping back from the newest, in time logarithmic in the versions
// committed after the reader began. Returns the array's element, or
// nullptr, so that the caller takes its one share of the version.
const std::shared_ptr<Version>* newestVisible(const TxnManager& manager, const Transaction& reader,
                                              const std::vector<std::shared_ptr<Version>>& own) {
  const auto seen = [&](const std::shared_ptr<Version>& version) {
    return committedBeforeReader(reader, *version);
  };
  std::size_t unseenFrom = own.size();  // every version from here on is unseen
  std::size_t step = 1;
  while (unseenFrom > 0) {
    const std::size_t probe = unseenFrom > step ? unseenFrom - step : 0;
    if (seen(own[probe])) {
      const auto first = own.begin() + static_cast<std::ptrdiff_t>(probe) + 1;
      const auto last = own.begin() + static_cast<std::ptrdiff_t>(unseenFrom);
      const std::shared_ptr<Version>& candidate = *(std::partition_point(first, last, seen) - 1);
      return isVisible(manager, reader, *candidate) ? &candidate : nullptr;
    }
    unseenFrom = probe;
    step *= 2;
  }
  return nullptr;
}

// The version a read returns: the reader's own pending write of key, else
// the visible published version with the highest log sequence number,
// recorded in the reader's readSet.
std::shared_ptr<const Version> versionToRead(const TxnManager& manager, Transaction& reader,
                                             const std::string& key) {
  if (const auto own = reader.writeSet.find(key); own != reader.writeSet.end()) {
    return own->second;
  }
  const auto published = manager.versions.find(key);
  if (published == manager.versions->end()) {
    return nullptr;
  }
  const std::shared_ptr<Version>* const chosen = newestVisible(manager, reader, published->second);
  if (chosen == nullptr) {
    return nullptr;
  }
  RecordAccess::mut(reader.readSet).insert(key);
  return *chosen;
}

}  // namespace

bool isVisible(const TxnManager& manager, const Transaction& reader, const Version& version) {
  const TxnId writer = version.txnId;
  const TxnId superseder = version.supersededBy;
  if (writer == reader.id) {
    const Transaction* self = registered(RecordAccess::indexes(manager), reader.id);
    return !(self != nullptr && self->state == tsAborted) && superseder == 0;
  }
  if (writer > reader.snapshotMax || inSnapshot(reader, writer) ||
      registeredUncommitted(manager, writer)) {
    return false;
  }
  if (superseder == 0) {
    return true;
  }
  if (superseder == reader.id) {
    return false;
  }
  if (superseder <= reader.snapshotMax && !inSnapshot(reader, superseder)) {
    // The superseder had finished when the reader began: its commit hides
    // the version from the reader.
    return registeredUncommitted(manager, superseder);
  }
  return true;
}

ReadResult read(TxnManager& manager, Transaction& reader, const std::string& key) {
  if (!RecordAccess::belongsTo(reader, manager)) {
    return {};
  }
  std::shared_ptr<const Version> chosen;
  {
    const core::MutexLock guard(RecordAccess::lock(manager));
    chosen = versionToRead(manager, reader, key);
  }
  // A version's value never changes after creation, so it is copied outside
  // the lock; sharing the version keeps it alive meanwhile.
  if (!chosen || chosen->value.empty()) {
    return {};
  }
  return {.found = true, .value = chosen->value};
}

std::shared_ptr<const Bytes> readShared(TxnManager& manager, Transaction& reader,
                                        const std::string& key) {
  if (!RecordAccess::belongsTo(reader, manager)) {
    return nullptr;
  }
  std::shared_ptr<const Version> chosen;
  {
    const core::MutexLock guard(RecordAccess::lock(manager));
    chosen = versionToRead(manager, reader, key);
  }
  if (!chosen || chosen->value.empty()) {
    return nullptr;
  }
  // Shares the version's ownership and points at its value.
  const Bytes* const value = &chosen->value;
  return {std::move(chosen), value};
}

}  // namespace core::mvcc
