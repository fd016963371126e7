// Visibility and reads.
#include <memory>
#include <mutex>
#include <string>

#include "core/mvcc/mvcc.h"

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

// The version a read returns: the reader's own pending write of key, else
// the visible published version with the highest log sequence number (not
// the last in commit order), recorded in the reader's readSet.
std::shared_ptr<const Version> versionToRead(const TxnManager& manager, Transaction& reader,
                                             const std::string& key) {
  if (const auto own = reader.writeSet.find(key); own != reader.writeSet.end()) {
    return own->second;
  }
  const auto published = manager.versions.find(key);
  if (published == manager.versions.end()) {
    return nullptr;
  }
  std::shared_ptr<const Version> chosen;
  for (const auto& version : published->second) {
    if (isVisible(manager, reader, *version) && (!chosen || version->lsn > chosen->lsn)) {
      chosen = version;
    }
  }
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
