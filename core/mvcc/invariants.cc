// The invariant checker: every record and index of a manager against the
// others, each fault described on a line of its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mvcc/internal/records.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

std::string txnName(TxnId id) { return "transaction " + toString(id); }

class Checker {
 public:
  explicit Checker(const TxnManager& manager)
      : manager_(manager), indexes_(RecordAccess::indexes(manager)) {}

  std::vector<std::string> run() {
    checkRunningList();
    checkEndTable();
    checkPendingWriters();
    checkVersions();
    checkReclamation();
    for (const Transaction* txn : running_) {
      checkSnapshot(*txn);
    }
    return std::move(faults_);
  }

 private:
  void fault(std::string line) { faults_.push_back(std::move(line)); }

  // The begin-order list: increasing identifiers, non-decreasing start
  // times, links both ways, every member registered and running.
  void checkRunningList() {
    const Transaction* older = nullptr;
    for (const Transaction* txn = indexes_.oldest; txn != nullptr;
         txn = RecordAccess::newer(*txn)) {
      if (running_.size() > indexes_.running) {
        fault("the running list is longer than the registry's count");
        return;
      }
      const std::string name = txnName(txn->id);
      if (RecordAccess::older(*txn) != older) {
        fault(name + ": its link to the older neighbour is wrong");
      }
      if (older != nullptr && (older->id >= txn->id || older->startTime > txn->startTime)) {
        fault(name + ": out of begin order after " + txnName(older->id));
      }
      if (txn->state != tsActive) {
        fault(name + " is registered but " + std::string(toString(txn->state)));
      }
      if (!RecordAccess::belongsTo(*txn, manager_)) {
        fault(name + " is registered but was begun by another manager");
      }
      const auto& entry = RecordAccess::registryEntry(*txn);
      if (entry.first != txn->id || entry.second.get() != txn) {
        fault(name + ": its registry entry does not name it");
      }
      if (registered(indexes_, txn->id) != txn) {
        fault(name + ": the end table does not show it running");
      }
      running_.push_back(txn);
      older = txn;
    }
    if (older != indexes_.newest) {
      fault("the newest running transaction is not the end of the running list");
    }
    if (running_.size() != indexes_.running) {
      fault("the registry counts " + std::to_string(indexes_.running) + " transactions, its list " +
            std::to_string(running_.size()));
    }
  }

  // Entries in increasing identifier order from the table's base on, below
  // the next identifier; running words name exactly the registered
  // transactions, ended ones a time after their begin (a transaction that
  // ended before anyone else began keeps no entry).
  void checkEndTable() {
    const EndStamps& ends = *indexes_.ends;
    const TxnId next = manager_.nextTxnId;
    if (indexes_.oldest != nullptr && ends.base > indexes_.oldest->id) {
      fault("the end table starts after the oldest running transaction");
    }
    std::size_t runningWords = 0;
    TxnId previous = 0;
    for (const EndStamps::Entry& entry : ends.entries) {
      if (entry.id < ends.base || entry.id >= next || entry.id <= previous) {
        fault("the end table holds " + txnName(entry.id) +
              " out of order or outside its base and the last identifier handed out");
      }
      previous = entry.id;
      if ((entry.word & 1) == 0) {
        ++runningWords;
        continue;
      }
      const TxnId endedAt = entry.word >> 1;
      if (endedAt <= entry.id || endedAt >= next) {
        fault(txnName(entry.id) + " ended at " + toString(endedAt) + ", outside its lifetime");
      }
    }
    if (runningWords != running_.size()) {
      fault("the end table shows " + std::to_string(runningWords) + " running, the registry " +
            std::to_string(running_.size()));
    }
    for (const Transaction* txn : running_) {
      if (registered(indexes_, txn->id) != txn) {
        fault("the end table does not name running " + txnName(txn->id));
      }
    }
  }

  // At most one running transaction holds a pending version of a key, and
  // the key's index names it.
  void checkPendingWriters() {
    std::unordered_map<std::string, TxnId> holders;
    for (const Transaction* txn : running_) {
      for (const auto& [key, pending] : txn->writeSet) {
        const auto [held, fresh] = holders.emplace(key, txn->id);
        if (!fresh) {
          fault("key \"" + key + "\" has two pending writers, " + txnName(held->second) + " and " +
                txnName(txn->id));
        }
        if (pending == nullptr || pending->key != key || pending->txnId != txn->id) {
          fault(txnName(txn->id) + ": its pending version of \"" + key + "\" is not its own");
        }
      }
    }
    for (const auto& [key, index] : indexes_.keys) {
      const auto held = holders.find(key);
      const TxnId holder = held == holders.end() ? 0 : held->second;
      if (index.pendingWriter != holder) {
        fault("key \"" + key + "\": its index names " + txnName(index.pendingWriter) +
              " as pending writer, the write sets " + txnName(holder));
      }
      if (!keepsEntry(index, manager_.options.reclaimVersions)) {
        fault("key \"" + key + "\" is indexed with nothing to keep");
      }
      const auto published = manager_.versions.find(key);
      const auto* array = published == manager_.versions.end() ? nullptr : &published->second;
      if (index.published != array) {
        fault("key \"" + key + "\": its index does not name its published versions");
      }
    }
    for (const auto& [key, holder] : holders) {
      if (!indexes_.keys.contains(key)) {
        fault("key \"" + key + "\" has a pending writer, " + txnName(holder) + ", but no index");
      }
    }
  }

  // Versions in commit order: at most one live version per key, the last;
  // each one's key, writer and number as handed out.
  void checkVersions() {
    for (const auto& [key, published] : *manager_.versions) {
      if (published.empty()) {
        fault("key \"" + key + "\" has an empty array of versions");
      }
      for (std::size_t at = 0; at < published.size(); ++at) {
        const Version& version = *published[at];
        const std::string name = "version " + std::to_string(at) + " of \"" + key + "\"";
        if (version.key != key) {
          fault(name + " is of key \"" + version.key + "\"");
        }
        if (version.lsn == 0 || version.lsn >= manager_.nextLsn || version.txnId == 0 ||
            version.txnId >= manager_.nextTxnId) {
          fault(name + " has a number or writer never handed out");
        }
        if (registered(indexes_, version.txnId) != nullptr) {
          fault(name + " was published by " + txnName(version.txnId) + ", still running");
        }
        const bool last = at + 1 == published.size();
        if ((version.supersededBy == 0) != last) {
          fault(name + (last ? " is the last but superseded" : " is live but not the last"));
        }
        if (version.supersededBy != 0 && version.supersededBy <= version.txnId) {
          fault(name + " is superseded by " + txnName(version.supersededBy) + ", begun before it");
        }
      }
    }
  }

  // Reclamation: the queue stands in the order its entries become
  // unreadable and holds none that already are; each key's superseded
  // versions are exactly those it queues and those counted unreadable at
  // its front, which are fewer than half its array; the committed ids
  // counted unneeded are the run of those below the low-water mark at the
  // front, and fewer than half of theirs. Without reclamation all of it is
  // empty.
  void checkReclamation() {
    const std::deque<Superseded>& queue = indexes_.superseded;
    const TxnId mark = lowWaterMark(manager_);
    std::unordered_map<const std::vector<std::shared_ptr<Version>>*, std::size_t> queuedPerKey;
    TxnId previous = 0;
    for (const Superseded& entry : queue) {
      if (entry.readableUntil < previous) {
        fault("the reclamation queue is out of order");
      }
      previous = entry.readableUntil;
      if (entry.readableUntil <= mark) {
        fault("the reclamation queue holds an entry unreadable since the low-water mark");
      }
      ++queuedPerKey[entry.versions];
    }
    const bool reclaim = manager_.options.reclaimVersions;
    if (!reclaim && (!queue.empty() || indexes_.unneededIds != 0)) {
      fault("reclamation is off but its queue or counts are not empty");
    }
    std::size_t named = 0;
    for (const auto& [key, published] : *manager_.versions) {
      const auto indexed = indexes_.keys.find(key);
      const KeyIndex* index = indexed == indexes_.keys.end() ? nullptr : &indexed->second;
      const std::size_t unreadable = index == nullptr ? 0 : index->unreadable;
      const auto queued = queuedPerKey.find(&published);
      const std::size_t inQueue = queued == queuedPerKey.end() ? 0 : queued->second;
      named += inQueue;
      const std::size_t superseded =
          published.empty() ? 0 : published.size() - 1;  // all but the last (see above)
      if (reclaim && unreadable + inQueue != superseded) {
        fault("key \"" + key + "\": " + std::to_string(superseded) +
              " superseded versions, but reclamation accounts for " +
              std::to_string(unreadable + inQueue));
      }
      if (unreadable != 0 && (!reclaim || unreadable * 2 >= published.size())) {
        fault("key \"" + key + "\": " + std::to_string(unreadable) +
              " unreadable versions left in an array of " + std::to_string(published.size()));
      }
      if (reclaim && index == nullptr && published.size() >= 3) {
        fault("key \"" + key + "\": an array of " + std::to_string(published.size()) +
              " versions without an index entry");
      }
    }
    if (named != queue.size()) {
      fault("the reclamation queue names an array that is not in versions");
    }
    const std::vector<TxnId>& ids = manager_.committedIds;
    const std::size_t unneeded = indexes_.unneededIds;
    if (unneeded != 0 && unneeded * 2 >= ids.size()) {
      fault(std::to_string(unneeded) + " unneeded committed ids left of " +
            std::to_string(ids.size()));
    }
    for (std::size_t at = 0; at < ids.size() && at <= unneeded; ++at) {
      if ((at < unneeded) != (ids[at] < mark) && (reclaim || at < unneeded)) {
        fault("committed id " + toString(ids[at]) +
              (at < unneeded ? " is counted unneeded but is not below the low-water mark"
                             : " is below the low-water mark but kept"));
      }
    }
  }

  // A running transaction's snapshot: its size and its members agree, every
  // older running transaction is among them, and where its own end table
  // and the manager's current one overlap they give the same answers.
  void checkSnapshot(const Transaction& txn) {
    const SnapshotView& snapshot = txn.snapshotActive;
    const std::string name = txnName(txn.id);
    std::size_t members = 0;
    for (const TxnId id : snapshot) {
      ++members;
      if (id >= txn.id || !snapshot.contains(id)) {
        fault(name + ": its snapshot lists " + toString(id) + ", which it does not hold");
      }
    }
    if (members != snapshot.size()) {
      fault(name + ": its snapshot lists " + std::to_string(members) + " members but counts " +
            std::to_string(snapshot.size()));
    }
    for (const Transaction* older = indexes_.oldest; older != nullptr && older->id < txn.id;
         older = RecordAccess::newer(*older)) {
      if (!snapshot.contains(older->id)) {
        fault(name + ": its snapshot leaves out " + txnName(older->id) +
              ", running since before it began");
      }
    }
    const EndStamps& current = *indexes_.ends;
    const TxnId first = RecordAccess::snapshotFirst(snapshot);
    for (TxnId id = std::max(first, current.base); id < txn.id; ++id) {
      if (snapshot.contains(id) != ranWhenBegan(current, id, txn.id)) {
        fault(name + ": its snapshot and the manager's end table differ on " + txnName(id));
      }
    }
  }

  const TxnManager& manager_;
  const ManagerIndexes& indexes_;
  std::vector<const Transaction*> running_;
  std::vector<std::string> faults_;
};

}  // namespace

std::vector<std::string> checkInvariants(const TxnManager& manager) {
  return Checker(manager).run();
}

}  // namespace core::mvcc
