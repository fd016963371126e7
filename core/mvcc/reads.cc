// Visibility and reads.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/mvcc/mvcc.h"
#include "core/mvcc/registry.h"

namespace core::mvcc {
namespace {

// The registered transaction with this id, or nullptr.
const Transaction* registered(const TxnManager& manager, TxnId id) {
  const auto entry = manager.txns.find(id);
  return entry == manager.txns.end() ? nullptr : entry->second.get();
}

// Whether the registry holds id in a state other than tsCommitted. Since
// the registry holds only running transactions, a published version's
// writer or superseder never is; the rules using it still define the
// predicate for any registry.
bool registeredUncommitted(const TxnManager& manager, TxnId id) {
  const Transaction* txn = registered(manager, id);
  return txn != nullptr && txn->state != tsCommitted;
}

// Whether the reader's snapshot shows the version's writer as finished
// before the reader began. Writers of a key's array committed in array
// order, so the versions for which this holds form a prefix of the array.
bool committedBeforeReader(const Transaction& reader, const Version& version) {
  return version.txnId <= reader.snapshotMax && !reader.snapshotActive.contains(version.txnId);
}

// Among all versions, the visible one with the highest log sequence number
// (not the last in commit order).
std::shared_ptr<const Version> highestVisible(const TxnManager& manager, const Transaction& reader,
                                              const std::vector<std::shared_ptr<Version>>& all) {
  std::shared_ptr<const Version> chosen;
  for (const auto& version : all) {
    if (isVisible(manager, reader, *version) && (!chosen || version->lsn > chosen->lsn)) {
      chosen = version;
    }
  }
  return chosen;
}

// The same answer for an array that the manager built: each version was
// superseded by the writer of the next, so only the last one committed
// before the reader began can be visible. It is found by galloping back
// from the newest, in time logarithmic in the versions committed after the
// reader began.
std::shared_ptr<const Version> newestVisible(const TxnManager& manager, const Transaction& reader,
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
      return isVisible(manager, reader, *candidate) ? candidate : nullptr;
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
  const auto indexed = manager.keyIndex.find(key);
  const KeyIndex* const index = indexed == manager.keyIndex.end() ? nullptr : &indexed->second;
  const std::vector<std::shared_ptr<Version>>* const published =
      publishedVersions(manager, index, key);
  if (published == nullptr) {
    return nullptr;
  }
  std::shared_ptr<const Version> chosen = builtByCommits(index, *published)
                                              ? newestVisible(manager, reader, *published)
                                              : highestVisible(manager, reader, *published);
  if (chosen) {
    reader.readSet.insert(key);
  }
  return chosen;
}

}  // namespace

bool isVisible(const TxnManager& manager, const Transaction& reader, const Version& version) {
  const TxnId writer = version.txnId;
  const TxnId superseder = version.supersededBy;
  if (writer == reader.id) {
    const Transaction* self = registered(manager, reader.id);
    return !(self != nullptr && self->state == tsAborted) && superseder == 0;
  }
  if (writer > reader.snapshotMax || reader.snapshotActive.contains(writer) ||
      registeredUncommitted(manager, writer)) {
    return false;
  }
  if (superseder == 0) {
    return true;
  }
  if (superseder == reader.id) {
    return false;
  }
  if (superseder <= reader.snapshotMax && !reader.snapshotActive.contains(superseder)) {
    // The superseder had finished when the reader began: its commit hides
    // the version from the reader.
    return registeredUncommitted(manager, superseder);
  }
  return true;
}

ReadResult read(TxnManager& manager, Transaction& reader, const std::string& key) {
  std::shared_ptr<const Version> chosen;
  {
    const std::lock_guard guard(manager.lock);
    chosen = versionToRead(manager, reader, key);
  }
  // A version's value never changes after creation, so it is copied outside
  // the lock; sharing the version keeps it alive meanwhile.
  if (!chosen || chosen->value.empty()) {
    return {};
  }
  return {.found = true, .value = chosen->value};
}

}  // namespace core::mvcc
