/*
 * Keeps a log of transaction outcomes in a record store and, in a map, the latest outcome for each
 * id. The constructor rebuilds the map from the recovered records; after that apply() and voteNo()
 * decide from the map and pass a change to record(), which appends and syncs before it touches the
 * map. Once a write fails, broken_ stays set and apply() agrees to nothing more.
 */
#include "tools/participant_server/transaction_states.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace participant_server {
namespace {

// The first byte of every record; a record of another version is refused.
constexpr std::uint8_t kFormatVersion = 1;
// version, outcome, then the identifier in 8 bytes, least significant first.
constexpr std::size_t kRecordSize = 10;

core::Bytes encode(std::uint64_t id, TxnOutcome outcome) {
  core::Bytes out{kFormatVersion, outcome};
  for (int shift = 0; shift < 64; shift += 8) {
    // The cast keeps the lowest byte, so id 0x0102 becomes 02 01 and six zero bytes.
    out.push_back(static_cast<std::uint8_t>(id >> shift));
  }
  return out;
}

}  // namespace

TransactionStates::TransactionStates(std::unique_ptr<core::disttxn::RecordStore> store) {
  const core::MutexLock guard(lock_);
  store_ = std::move(store);
  const std::vector<core::Bytes> records = store_->recovered();
  for (std::size_t position = 0; position < records.size(); ++position) {
    const core::Bytes& record = records[position];
    // The size is tested first, which keeps the indexing in bounds. toUnknown is never written, as
    // it means no entry at all.
    if (record.size() != kRecordSize || record[0] != kFormatVersion || record[1] == toUnknown ||
        record[1] > toRolledBack) {
      throw core::Error("participant state: record " + std::to_string(position) +
                        " does not decode (" + std::to_string(record.size()) + " bytes)");
    }
    std::uint64_t id = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      id |= static_cast<std::uint64_t>(record[2 + k]) << (8 * k);
    }
    // A later record replaces an earlier one: prepared followed by committed leaves the id
    // committed.
    outcomes_[id] = static_cast<TxnOutcome>(record[1]);
  }
}

bool TransactionStates::record(std::uint64_t id, TxnOutcome outcome) {
  if (broken_) {
    return false;
  }
  try {
    store_->sync(store_->append(encode(id, outcome)));
  } catch (const core::Error&) {
    // Whether the record reached the disk is unknown: answering anything
    // again could contradict it.
    broken_ = true;
    return false;
  }
  outcomes_[id] = outcome;
  return true;
}

Verdict TransactionStates::apply(std::uint64_t id, const std::string& op) {
  const core::MutexLock guard(lock_);
  if (broken_) {
    return {false, "the state cannot be written"};
  }
  const auto found = outcomes_.find(id);
  const TxnOutcome now = found == outcomes_.end() ? toUnknown : found->second;
  if ((op == "PREPARE" || op == "COMMIT") && now == toRolledBack) {
    return {false, "already rolled back"};
  }
  if (op == "ROLLBACK" && now == toCommitted) {
    return {false, "already committed"};
  }
  // PREPARE moves only an unknown transaction, so repeating it after a commit keeps toCommitted.
  const TxnOutcome next = op == "PREPARE"  ? (now == toUnknown ? toPrepared : now)
                          : op == "COMMIT" ? toCommitted
                                           : toRolledBack;
  // A repeat has next equal to now and skips the write.
  if (next != now && !record(id, next)) {
    return {false, "the state cannot be written"};
  }
  return {true, {}};
}

void TransactionStates::voteNo(std::uint64_t id) {
  const core::MutexLock guard(lock_);
  // A prepared transaction is the coordinator's to decide, whatever is
  // voted now.
  if (!outcomes_.contains(id)) {
    // The result can be dropped: a failure sets broken_, which makes apply() refuse from then on.
    record(id, toRolledBack);
  }
}

TxnOutcome TransactionStates::outcome(std::uint64_t id) const {
  const core::MutexLock guard(lock_);
  const auto found = outcomes_.find(id);
  return found == outcomes_.end() ? toUnknown : found->second;
}

}  // namespace participant_server
