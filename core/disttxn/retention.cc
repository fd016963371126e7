// Forgetting ended transactions: the explicit sweep and the watch behind
// the option forgetEnded.
#include "core/disttxn/internal/retention.h"

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

#include "core/disttxn/disttxn.h"

namespace core::disttxn {

EndWatch::~EndWatch() {
  {
    const core::MutexLock guard(txn_.lock);
    if (txn_.state != dtsCommitted && txn_.state != dtsAborted) {
      return;
    }
  }
  txn_.ended.store(true, std::memory_order_release);
  const std::shared_ptr<DistTxnManager> manager = txn_.registry.lock();
  if (manager == nullptr) {
    return;
  }
  // Released after the manager's lock, so that a transaction whose last
  // reference this was is destroyed outside it.
  std::shared_ptr<DistributedTransaction> forgotten;
  const core::MutexLock guard(manager->lock);
  const auto found = manager->transactions.find(txn_.id);
  if (found != manager->transactions.end() && found->second.get() == &txn_) {
    forgotten = std::move(found->second);
    manager->transactions.erase(found);
  }
}

std::size_t forgetEndedTransactions(DistTxnManager& manager) {
  std::vector<std::shared_ptr<DistributedTransaction>> forgotten;
  const core::MutexLock guard(manager.lock);
  for (auto entry = manager.transactions.begin(); entry != manager.transactions.end();) {
    if (entry->second->ended.load(std::memory_order_acquire)) {
      forgotten.push_back(std::move(entry->second));
      entry = manager.transactions.erase(entry);
    } else {
      ++entry;
    }
  }
  return forgotten.size();
}

}  // namespace core::disttxn
