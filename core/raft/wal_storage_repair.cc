// The repairing open of a WalStorage: what a log damaged in the middle
// still proves about the node, and the repair file that keeps it.
#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "core/raft/internal/record_replay.h"
#include "core/raft/internal/storage_records.h"
#include "core/raft/wal_storage.h"
#include "core/wal/atomic_file.h"
#include "core/wal/salvage.h"

namespace core::raft {
namespace {

namespace records = storage_records;

// Every entry takes at least this many bytes of a record (term, index and
// the lengths of command and data), so damaged bytes hold at most so many
// entries.
constexpr std::uint64_t kLeastEntryBytes = 24;

// What the damaged log proves: the node's term and vote, and the highest
// index its log can have reached.
struct RepairPlan {
  HardState hardState;
  LogIndex until = 0;
};

// Walks the records from the damage on, damaged runs and intact records in
// order of number. The term and vote are known only from an intact record
// that holds them (term and vote, or compaction) after the last run that
// lost records; the log's end is bounded by the intact records that fix it
// (entries end where their last entry is; a compaction, at its snapshot and
// entries) and, across a run, by as many entries as its bytes could hold,
// counted from the end so far or from the snapshot file's index (a damaged
// compaction record is never ahead of the snapshot file, written before it).
RepairPlan planRepair(const std::string& directory, const StoredState& kept,
                      const core::wal::SalvagedWal& salvaged, LogIndex snapshotFileIndex) {
  RepairPlan plan{kept.hardState, kept.snapshot.index + kept.log.size()};
  LogIndex snapshot = kept.snapshot.index;
  bool snapshotKnown = true;
  std::optional<std::uint64_t> lossAfterHardState;  // a run that lost records since
  std::size_t nextIntact = 0;
  const auto takeIntact = [&](const core::wal::WalRecord& record) {
    records::Record decoded;
    try {
      decoded = records::decode(record.payload);
    } catch (const StorageError& error) {
      throw StorageError("Raft storage " + directory + ", record " + std::to_string(record.number) +
                         ": " + error.what());
    }
    if (const auto* hardState = std::get_if<HardState>(&decoded)) {
      plan.hardState = *hardState;
      lossAfterHardState.reset();
    } else if (const auto* compaction = std::get_if<records::Compaction>(&decoded)) {
      plan.hardState = compaction->hardState;
      lossAfterHardState.reset();
      snapshot = compaction->index;
      snapshotKnown = true;
      plan.until = snapshot + compaction->log.size();
    } else if (const auto* entries = std::get_if<std::vector<LogEntry>>(&decoded)) {
      if (!entries->empty()) {
        plan.until = entries->back().index;
      }
    } else if (const auto* cut = std::get_if<records::Truncation>(&decoded)) {
      if (snapshotKnown) {
        plan.until = snapshot + cut->last;
      }
    }
  };
  for (const core::wal::DamagedRun& run : salvaged.damaged) {
    while (nextIntact < salvaged.intact.size() &&
           salvaged.intact[nextIntact].number < run.firstNumber) {
      takeIntact(salvaged.intact[nextIntact++]);
    }
    if (run.count == 0) {
      continue;  // damaged bytes that held no record
    }
    if (!run.bytes) {
      throw StorageError(
          "Raft storage " + directory + ": records " + std::to_string(run.firstNumber) + " to " +
          std::to_string(run.firstNumber + run.count - 1) + " are missing (" + run.fault + ", " +
          run.file + "): how far the node's log reached is unknown, so it cannot repair");
    }
    plan.until = std::max(plan.until, snapshotFileIndex) + *run.bytes / kLeastEntryBytes;
    snapshotKnown = false;
    lossAfterHardState = run.firstNumber;
  }
  while (nextIntact < salvaged.intact.size()) {
    takeIntact(salvaged.intact[nextIntact++]);
  }
  if (lossAfterHardState) {
    throw StorageError("Raft storage " + directory + ": damaged record " +
                       std::to_string(*lossAfterHardState) +
                       " may hold the node's latest term and vote (no intact record that "
                       "holds them follows it); it must not start, since it could vote twice "
                       "in one term");
  }
  return plan;
}

}  // namespace

std::string WalStorage::repairPath() const { return core::wal::joinPath(directory_, "repair"); }

void WalStorage::loadRepair() {
  const std::optional<core::Bytes> file = core::wal::readAtomicFile(*files_, repairPath());
  if (!file) {
    return;
  }
  records::RepairFile repair;
  try {
    repair = records::decodeRepairFile(*file);
  } catch (const StorageError& error) {
    throw StorageError(repairPath() + ": " + error.what());
  }
  repairingUntil_ = std::max<LogIndex>(repair.until, 1);
  repairHardState_ = repair.hardState;
  // A crash between the repair file and the term and vote written again
  // into the log leaves the log behind: it catches up here.
  const HardState logged = replay().hardState;
  if (records::laterHardState(logged, repairHardState_) != logged) {
    setHardState(repairHardState_);
    sync();
  }
}

void WalStorage::endRepair() {
  if (repairingUntil_ == 0) {
    return;
  }
  files_->remove(repairPath());
  files_->syncDirectory(directory_);
  repairingUntil_ = 0;
}

std::unique_ptr<WalStorage> WalStorage::openRepairing(const std::string& directory,
                                                      const core::wal::WalOptions& options) {
  std::shared_ptr<core::wal::FileLayer> files =
      options.files ? options.files : core::wal::posixFileLayer();
  core::wal::WalOptions opening = options;
  opening.files = files;
  try {
    return open(directory, opening);
  } catch (const core::wal::WalError& error) {
    if (error.kind() != core::wal::wekCorruption) {
      throw;
    }
  }
  // Everything is read and checked before the disk changes.
  const core::wal::SalvagedWal salvaged = core::wal::salvageWal(directory, opening);
  records::RecordReplay replayed(directory);
  for (const core::wal::WalRecord& record : salvaged.trusted) {
    replayed.take(record.number, record.payload);
  }
  const StoredState kept = replayed.finish(salvaged.firstNumber);
  const std::string snapshotFile = core::wal::joinPath(directory, "snapshot");
  LogIndex snapshotFileIndex = 0;
  if (const std::optional<core::Bytes> bytes = core::wal::readAtomicFile(*files, snapshotFile)) {
    snapshotFileIndex = records::decodeSnapshotFile(*bytes).index;
  }
  RepairPlan plan = planRepair(directory, kept, salvaged, snapshotFileIndex);
  const std::string repairFile = core::wal::joinPath(directory, "repair");
  if (const std::optional<core::Bytes> bytes = core::wal::readAtomicFile(*files, repairFile)) {
    // Damage found again while the node repairs: it keeps the older bound too.
    const records::RepairFile earlier = records::decodeRepairFile(*bytes);
    plan.until = std::max(plan.until, earlier.until);
    plan.hardState = records::laterHardState(plan.hardState, earlier.hardState);
  }
  core::wal::writeAtomicFile(*files, repairFile,
                             records::encodeRepairFile({plan.until, plan.hardState}));
  return openOn(directory, files, core::wal::cutAtDamage(directory, salvaged, opening));
}

}  // namespace core::raft
