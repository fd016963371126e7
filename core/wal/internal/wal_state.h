// The state behind a Wal handle. Internal to core/wal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/bytes.h"
#include "core/wal/error.h"
#include "core/wal/file_layer.h"
#include "core/wal/log.h"

namespace core::wal {

struct SegmentInfo {
  std::uint64_t firstNumber = 0;
  std::uint64_t count = 0;  // records in it
  std::uint64_t end = 0;    // where its last record's bytes end
  std::string path;
};

// The outcome of a staged batch, shared with the callers whose records are
// in it: set when its write fails and its records are given back, so that
// each of them gets the error even if their numbers are reused meanwhile.
struct StagedBatch {
  std::optional<WalError> error;  // written under the log's mutex, before failed
  std::atomic<bool> failed{false};
};

struct WalState {
  std::shared_ptr<FileLayer> files;
  std::string directory;
  std::uint64_t segmentSizeLimit = kDefaultSegmentSizeLimit;

  // Guards every field below.
  mutable std::mutex mutex;
  // Signalled when a sync ends or the log fails (for truncateSuffix, which
  // waits for no sync to run).
  std::condition_variable syncEnded;
  // Invariant: not empty; the last one is the one appended to, open as active.
  std::vector<SegmentInfo> segments;
  std::shared_ptr<File> active;
  std::uint64_t nextNumber = 1;
  // Every record numbered below is durable. Invariant: <= nextNumber.
  // Written under the mutex; read without it by callers woken from a sync.
  std::atomic<std::uint64_t> durableBefore{1};
  // Grows when durableBefore grows, a sync ends or the log fails; callers
  // waiting for a sync sleep on it outside the mutex, so that the ones a sync
  // released return without queueing for the mutex.
  std::atomic<std::uint32_t> syncEpoch{0};
  // True while one caller runs a sync outside the mutex.
  bool syncing = false;
  // Group commit's batch: the callers waiting for records that no running
  // sync covers (each counts towards the next sync to start), and how many
  // the last sync released plus those who began waiting while it ran. With
  // no sync running, the next one is held back until that many wait (the
  // callers released are writing their next records), but no longer than
  // the last sync's duration after its end (at most kMaxSyncHold).
  std::uint64_t waiters = 0;
  std::uint64_t usualWaiters = 0;
  std::uint64_t syncTarget = 0;  // the running sync covers records below it
  std::chrono::steady_clock::duration lastSyncTime{};
  std::chrono::steady_clock::time_point lastSyncEnd{};
  // True while one waiter sleeps until the held sync's deadline; the others
  // sleep on syncEpoch. Signalled when a sync starts or ends or the log fails.
  bool holdTimerSet = false;
  std::condition_variable batchChanged;
  // The error of a failed sync (or change): the log refuses everything.
  std::optional<WalError> failure;
  std::uint64_t syncs = 0;
  // Records framed but not written yet: the last staged.size() bytes of the
  // last segment (up to its end), numbered from stagedFirst to nextNumber - 1.
  // appendAndWait stages its record with no system call; the caller that
  // starts the next sync writes them all in one write first, as does any
  // other operation that needs the file to hold every record.
  Bytes staged;
  std::uint64_t stagedFirst = 0;
  // The first staged record started the last segment: a batch that finds no
  // space removes it again.
  bool stagedMadeSegment = false;
  std::shared_ptr<StagedBatch> batch;  // set while staged is not empty
  // The active segment has room allocated up to here (0: none asked for).
  // Writes ask for kPreallocation more past their end when they pass it, so
  // that a sync of a batch rarely carries a block allocation.
  std::uint64_t preallocatedEnd = 0;
};

}  // namespace core::wal
