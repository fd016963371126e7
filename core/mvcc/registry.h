// The manager's registry of running transactions and the indexes kept in
// step with it: the begin-order list and the pending writer of each key.
// Internal to the component; every function REQUIRES the manager's lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/mvcc/mvcc.h"

namespace core::mvcc {

// Registers a new transaction as the newest running one.
void registerTxn(TxnManager& manager, const std::shared_ptr<Transaction>& txn);

// Records that the registered transaction holds a pending version of key.
void notePendingWrite(TxnManager& manager, const Transaction& txn, const std::string& key);

// The published versions of key: the array its index names, else one that
// a caller put into `versions` without a commit, else nullptr.
const std::vector<std::shared_ptr<Version>>* publishedVersions(const TxnManager& manager,
                                                               const KeyIndex* index,
                                                               const std::string& key);

// Whether the manager built that array alone, one commit after another, so
// that only its last version can be live. An array that a caller changed is
// searched in full instead.
bool builtByCommits(const KeyIndex* index, const std::vector<std::shared_ptr<Version>>& published);

// Removes the transaction from the registry and the indexes. When it is
// committing, its keys stay indexed by what it published.
void unregisterTxn(TxnManager& manager, Transaction& txn);

}  // namespace core::mvcc
