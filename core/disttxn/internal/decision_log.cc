/*
 * Keeps the durable record of two-phase-commit decisions and an in-memory table of the
 * transactions still open. Each change is encoded as one record and appended to the store before
 * the table is updated; on construction the recovered records are replayed in log order through
 * the same format to rebuild that table. Reservations and commit records are synced, while begin
 * and end records are only appended. One lock guards the table, the reservation bound and the
 * count of forced writes.
 */
#include "core/disttxn/internal/decision_log.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/common/error.h"

namespace core::disttxn {
namespace {

// The first byte of every record; a record of another version is refused.
constexpr std::uint8_t kFormatVersion = 1;

enum RecordKind : std::uint8_t { rkReserve = 'R', rkBegin = 'B', rkCommit = 'C', rkEnd = 'E' };

// Little-endian and always eight bytes, whatever the host's byte order: 258 becomes 2, 1 and then
// six zeros. Reader::u64 relies on this layout.
void putU64(Bytes& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// The length goes first, so a text may hold any byte, and an empty host takes just eight bytes.
void putText(Bytes& out, const std::string& text) {
  putU64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

Bytes header(RecordKind kind, std::uint64_t value) {
  Bytes out{kFormatVersion, kind};
  putU64(out, value);
  return out;
}

Bytes withParticipants(RecordKind kind, std::uint64_t id,
                       const std::vector<Participant>& participants) {
  Bytes out = header(kind, id);
  putU64(out, participants.size());
  // Only who and where: the flags are this run's, not the decision's.
  for (const Participant& participant : participants) {
    putText(out, participant.nodeId);
    putText(out, participant.host);
    putU64(out, static_cast<std::uint64_t>(participant.port));
  }
  return out;
}

// Reads a record front to back; any read past its end marks it damaged.
class Reader {
 public:
  explicit Reader(const Bytes& bytes) : bytes_(bytes) {}

  std::uint8_t byte() {
    if (!has(1)) {
      return 0;
    }
    return bytes_[at_++];
  }
  std::uint64_t u64() {
    if (!has(8)) {
      return 0;
    }
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 8) {
      value |= static_cast<std::uint64_t>(bytes_[at_++]) << shift;
    }
    return value;
  }
  std::string text() {
    const std::uint64_t size = u64();
    if (!has(size)) {
      return "";
    }
    std::string out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                    bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
    at_ += size;
    return out;
  }
  // Whether every byte was read, and no read went past the end.
  [[nodiscard]] bool whole() const { return ok_ && at_ == bytes_.size(); }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  // at_ never exceeds the size, so the subtraction cannot wrap, and a huge damaged length is
  // refused without overflow. Once false, ok_ stays false and later reads yield zeros or empty
  // text.
  bool has(std::uint64_t count) {
    ok_ = ok_ && count <= bytes_.size() - at_;
    return ok_;
  }
  const Bytes& bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

DecisionLog::DecisionLog(std::unique_ptr<RecordStore> store) : store_(std::move(store)) {
  const core::MutexLock guard(lock_);
  const std::vector<Bytes> records = store_->recovered();
  for (std::size_t position = 0; position < records.size(); ++position) {
    apply(records[position], position);
  }
  // Taken after the replay, so every identifier found in the recovered records lies below it.
  firstIdOfThisRun_ = reservedUpTo_;
}

void DecisionLog::apply(const Bytes& record, std::size_t position) {
  Reader in(record);
  const std::uint8_t version = in.byte();
  const std::uint8_t kind = in.byte();
  const std::uint64_t value = in.u64();
  bool known = version == kFormatVersion;
  if (kind == rkReserve) {
    reservedUpTo_ = std::max(reservedUpTo_, value);
  } else if (kind == rkEnd) {
    open_.erase(value);
  } else if (kind == rkBegin || kind == rkCommit) {
    OpenTransaction txn{.id = value, .committed = kind == rkCommit, .participants = {}};
    // A damaged count cannot make the loop run on: it stops after the first read past the end.
    const std::uint64_t count = in.u64();
    for (std::uint64_t k = 0; k < count && in.ok(); ++k) {
      Participant participant;
      participant.nodeId = in.text();
      participant.host = in.text();
      participant.port = static_cast<std::int64_t>(in.u64());
      txn.participants.push_back(std::move(participant));
    }
    // An identifier is reserved before it is used; an id past the
    // reservation can only come from a damaged log, but is never reused.
    reservedUpTo_ = std::max(reservedUpTo_, value + 1);
    // A commit record carries its own participant list and replaces the entry its begin record
    // made.
    open_.insert_or_assign(value, std::move(txn));
  } else {
    known = false;
  }
  // Checked once for every kind, so trailing bytes are refused as well as missing ones. The record
  // 1, 'C', 7 has one byte where the identifier needs eight, so it throws here.
  if (!known || !in.whole()) {
    throw core::Error("decision log: record " + std::to_string(position) +
                      " does not decode (format version " + std::to_string(version) + ", kind " +
                      std::to_string(kind) + ", " + std::to_string(record.size()) + " bytes)");
  }
}

void DecisionLog::reserve(std::uint64_t id) {
  const core::MutexLock guard(lock_);
  // The bound is exclusive: after reserve(1) writes 1 + kReserveBlock, identifiers 1 to
  // kReserveBlock need no further write.
  if (id < reservedUpTo_) {
    return;
  }
  const std::uint64_t upTo = id + kReserveBlock;
  // Synced under the lock, and the bound is raised only afterwards, so no other caller can use the
  // new block before it is durable.
  store_->sync(store_->append(header(rkReserve, upTo)));
  ++forcedWrites_;
  reservedUpTo_ = upTo;
}

void DecisionLog::begun(std::uint64_t id, const std::vector<Participant>& participants) {
  const core::MutexLock guard(lock_);
  // Not synced: if a crash loses this record, the transaction was undecided and counts as aborted.
  store_->append(withParticipants(rkBegin, id, participants));
  open_.insert_or_assign(
      id, OpenTransaction{.id = id, .committed = false, .participants = participants});
}

void DecisionLog::committed(std::uint64_t id, const std::vector<Participant>& participants) {
  std::uint64_t ticket = 0;
  {
    const core::MutexLock guard(lock_);
    ticket = store_->append(withParticipants(rkCommit, id, participants));
    open_.insert_or_assign(
        id, OpenTransaction{.id = id, .committed = true, .participants = participants});
    ++forcedWrites_;
  }
  // Waits outside the lock, so other transactions can use the log meanwhile. The caller may send
  // COMMIT only after this returns.
  store_->sync(ticket);
}

void DecisionLog::ended(std::uint64_t id) {
  const core::MutexLock guard(lock_);
  // Not synced: if this record is lost, the transaction is open again after a restart and its
  // outcome is simply delivered once more.
  store_->append(header(rkEnd, id));
  open_.erase(id);
}

std::vector<OpenTransaction> DecisionLog::open() const {
  const core::MutexLock guard(lock_);
  std::vector<OpenTransaction> result;
  result.reserve(open_.size());
  for (const auto& [id, txn] : open_) {
    result.push_back(txn);
  }
  return result;
}

std::uint64_t DecisionLog::forcedWrites() const {
  const core::MutexLock guard(lock_);
  return forcedWrites_;
}

}  // namespace core::disttxn
