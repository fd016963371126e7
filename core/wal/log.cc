// Appending, syncing (group commit), reading and cutting the log.
#include "core/wal/log.h"

#include <algorithm>
#include <chrono>

#include "core/wal/internal/format.h"
#include "core/wal/internal/segment_files.h"
#include "core/wal/internal/segment_reader.h"
#include "core/wal/internal/wal_state.h"

namespace core::wal {

namespace {

using namespace internal;
using Lock = std::unique_lock<std::mutex>;
using Clock = std::chrono::steady_clock;

// How far past the written end room is allocated for the active segment
// (up to its size limit): at most this much disk is taken before records
// fill it.
constexpr std::uint64_t kPreallocation = std::uint64_t{1} << 20;

// The longest a sync waits for the callers the last one released to write
// again: a bound on the latency it adds when fewer callers come back.
constexpr auto kMaxSyncHold = std::chrono::microseconds(500);

void throwIfFailed(const WalState& s) {
  if (s.failure) {
    throw WalError(*s.failure);
  }
}

// Wakes every caller waiting for a sync, to look at durableBefore and the
// failure again.
void wakeWaiters(WalState& s) {
  s.syncEpoch.fetch_add(1);
  s.syncEpoch.notify_all();
  s.syncEnded.notify_all();
  s.batchChanged.notify_all();
}

// Makes the log refuse everything from now on; wakes every waiter so it
// sees the failure.
void failLog(WalState& s, const WalError& error) {
  if (!s.failure) {
    s.failure.emplace(wekUnusable,
                      std::string("the log failed earlier and must be reopened: ") + error.what());
  }
  wakeWaiters(s);
}

// Closes the full segment and starts the next one. The old segment is synced
// first: a later segment on disk then always means every record before it
// is whole, so damage in a segment that has a successor is corruption.
void cutSegment(WalState& s) {
  try {
    s.active->sync();
  } catch (const WalError& e) {
    failLog(s, e);
    throw;
  }
  ++s.syncs;
  s.durableBefore = s.nextNumber;
  wakeWaiters(s);
  try {
    s.active = createSegment(*s.files, s.directory, s.nextNumber);
  } catch (const WalError& e) {
    if (e.kind() != wekNoSpace) {
      failLog(s, e);
    }
    throw;
  }
  s.segments.push_back(
      {s.nextNumber, 0, kSegmentHeaderSize, joinPath(s.directory, segmentFileName(s.nextNumber))});
  s.preallocatedEnd = 0;
}

// Removes the segment that cutSegment just made, still empty, so that an
// append that found no space leaves the files as they were.
void undoCut(WalState& s) {
  s.active.reset();
  s.files->remove(s.segments.back().path);
  s.files->syncDirectory(s.directory);
  s.segments.pop_back();
  s.active = s.files->openFile(s.segments.back().path, fmReadWrite);
  s.preallocatedEnd = 0;
}

// Writes the staged records in one write. If it fails they are given back
// whole (the file cut to where they began, a segment their first record
// started removed, their numbers free again), every caller in the batch gets
// the error, and the error is thrown; the log stays usable after ENOSPC only.
void writeStaged(WalState& s) {
  if (s.staged.empty()) {
    return;
  }
  throwIfFailed(s);
  auto& seg = s.segments.back();
  const auto from = seg.end - s.staged.size();
  if (seg.end > s.preallocatedEnd) {
    const auto at = std::max(from, s.preallocatedEnd);
    // Not past the size limit: a closed segment keeps no room it never fills.
    s.preallocatedEnd = std::max(seg.end, std::min(seg.end + kPreallocation, s.segmentSizeLimit));
    s.active->preallocate(at, s.preallocatedEnd - at);
  }
  try {
    s.active->writeAt(from, s.staged);
  } catch (const WalError& e) {
    const auto batch = std::move(s.batch);
    batch->error = e;
    batch->failed = true;
    try {
      if (s.stagedMadeSegment && e.kind() == wekNoSpace) {
        undoCut(s);
      } else {
        s.active->truncate(from);
        s.preallocatedEnd = 0;
        seg.end = from;
        seg.count -= s.nextNumber - s.stagedFirst;
      }
    } catch (const WalError& t) {
      // What part of the batch reached the file is unknown now.
      failLog(s, t);
      throw;
    }
    s.nextNumber = s.stagedFirst;
    s.staged.clear();
    s.stagedMadeSegment = false;
    if (e.kind() == wekNoSpace) {
      // The batch's callers asleep until a sync ends look at it again.
      wakeWaiters(s);
    } else {
      failLog(s, e);
    }
    throw;
  }
  s.staged.clear();
  s.stagedMadeSegment = false;
  s.batch.reset();
}

// writeStaged for a caller whose own record is not among the staged ones:
// a batch that found no space concerns only its own callers.
void writeStagedOfOthers(WalState& s) {
  try {
    writeStaged(s);
  } catch (const WalError& e) {
    if (e.kind() != wekNoSpace) {
      throw;
    }
  }
}

// True when the staged batch that record `number` joined failed and gave
// its numbers back; reads no state that the mutex guards.
bool batchFailed(const StagedBatch* batch) { return batch != nullptr && batch->failed; }

// Sleeps until the next sync ends or the log fails (a change of
// syncEpoch), outside the mutex; returns true if record `number` is then
// durable, with the lock released, and false with it held again.
bool sleepUntilSyncEnds(WalState& s, Lock& lock, std::uint64_t number, const StagedBatch* batch) {
  const auto epoch = s.syncEpoch.load();
  lock.unlock();
  s.syncEpoch.wait(epoch);
  // Read without the mutex, so the callers a sync covered return without
  // queueing for it one after the other. A failed batch is marked before its
  // numbers are given back, hence before a later sync can cover them again.
  if (number < s.durableBefore && !batchFailed(batch)) {
    return true;
  }
  lock.lock();
  return false;
}

// True when the next sync should wait for more callers: fewer wait than the
// last sync released or saw writing, and its deadline (the last sync's
// duration after its end, at most kMaxSyncHold) has not passed. Sets
// deadline.
bool holdSync(const WalState& s, Clock::time_point& deadline) {
  if (s.waiters >= s.usualWaiters) {
    return false;
  }
  deadline = s.lastSyncEnd + std::min<Clock::duration>(s.lastSyncTime, kMaxSyncHold);
  return Clock::now() < deadline;
}

// Returns once record `number` is durable; lock is held on entry and may be
// released on return. batch is the staged batch the record joined, if its
// caller staged it: its failure is the caller's.
void waitDurableLocked(WalState& s, Lock& lock, std::uint64_t number,
                       const StagedBatch* batch = nullptr) {
  throwIfFailed(s);
  if (number < s.durableBefore) {
    return;
  }
  if (!s.syncing || number >= s.syncTarget) {
    // Counts towards the batch of the next sync to start.
    ++s.waiters;
  }
  bool keptTime = false;
  while (true) {
    throwIfFailed(s);
    if (batchFailed(batch)) {
      throw WalError(*batch->error);
    }
    if (number < s.durableBefore) {
      if (keptTime && !s.syncing && !s.holdTimerSet) {
        // Callers that found this one keeping the time sleep until a sync
        // ends. A sync that began while it slept covered its record and has
        // ended; with no sync running and nobody keeping the time, they look
        // again (one of them keeps it), or the last of them sleeps for ever.
        s.syncEpoch.fetch_add(1);
        s.syncEpoch.notify_all();
      }
      return;
    }
    if (number >= s.nextNumber) {
      throw ValueError("record " + std::to_string(number) +
                       " was cut from the log before it was durable");
    }
    if (s.syncing) {
      if (sleepUntilSyncEnds(s, lock, number, batch)) {
        return;
      }
      continue;
    }
    Clock::time_point deadline;
    if (holdSync(s, deadline)) {
      // The callers the last sync released are still writing: one caller
      // keeps the time, the rest sleep until a sync ends; the caller that
      // completes the batch starts the sync.
      if (s.holdTimerSet) {
        if (sleepUntilSyncEnds(s, lock, number, batch)) {
          return;
        }
        continue;
      }
      s.holdTimerSet = true;
      s.batchChanged.wait_until(lock, deadline);
      s.holdTimerSet = false;
      keptTime = true;
      continue;
    }
    // This caller syncs for everyone: it writes the staged records in one
    // write, and every record written before the sync starts is covered.
    if (!s.staged.empty()) {
      try {
        writeStaged(s);
      } catch (const WalError& e) {
        if (e.kind() != wekNoSpace) {
          throw;
        }
        // The batch was given back: its callers, this one perhaps, see it
        // above; the others go on.
        continue;
      }
    }
    s.syncing = true;
    const auto callers = s.waiters;
    s.waiters = 0;
    const auto file = s.active;
    const auto target = s.nextNumber;
    s.syncTarget = target;
    s.batchChanged.notify_all();
    lock.unlock();
    const auto started = Clock::now();
    std::optional<WalError> error;
    try {
      file->sync();
    } catch (const WalError& e) {
      error = e;
    }
    const auto ended = Clock::now();
    lock.lock();
    s.syncing = false;
    if (error) {
      failLog(s, *error);
      throw WalError(*error);
    }
    ++s.syncs;
    // The callers this sync releases and those who wrote while it ran: the
    // next sync waits for them all (or until its deadline).
    s.usualWaiters = callers + s.waiters;
    s.lastSyncTime = ended - started;
    s.lastSyncEnd = ended;
    s.durableBefore = std::max(s.durableBefore.load(), target);
    s.syncEpoch.fetch_add(1);
    // The wake-ups go out with the mutex free: waking a dozen threads takes
    // longer than a sync on some machines, and the first ones woken write
    // their next records meanwhile. This caller's record is covered.
    lock.unlock();
    s.syncEpoch.notify_all();
    s.syncEnded.notify_all();
    s.batchChanged.notify_all();
    return;
  }
}

// Where the bytes of the records of seg numbered below `before` end.
std::uint64_t endOfRecordsBelow(File& file, const SegmentInfo& seg, std::uint64_t before) {
  if (before == seg.firstNumber) {
    return kSegmentHeaderSize;
  }
  SegmentReader reader(file, seg.end);
  const auto scan = scanSegment(reader, seg.firstNumber,
                                [&](std::uint64_t number, auto) { return number + 1 < before; });
  if (!scan.stopped) {
    throw WalError(wekCorruption, "a record no longer decodes", seg.path, scan.stop.start,
                   seg.firstNumber + scan.count);
  }
  return scan.end;
}

void checkPayloadSize(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) {
    throw ValueError("a record holds at most " + std::to_string(kMaxPayload) + " bytes, not " +
                     std::to_string(payload.size()));
  }
}

// Frames a record at the end of the log, as a staged record: its bytes are
// written by the next writeStaged. Returns its number and the batch it joined.
std::pair<std::uint64_t, std::shared_ptr<StagedBatch>> stageLocked(
    WalState& s, std::span<const std::uint8_t> payload) {
  throwIfFailed(s);
  auto start = recordStart(s.segments.back().end);
  bool cut = false;
  if (s.segments.back().count > 0 && recordEnd(start, payload.size()) > s.segmentSizeLimit) {
    // The full segment is synced when it is closed, so its records go first.
    writeStaged(s);
    cutSegment(s);
    cut = true;
    start = recordStart(s.segments.back().end);
  }
  auto& seg = s.segments.back();
  const auto end = recordEnd(start, payload.size());
  if (s.staged.empty()) {
    s.stagedFirst = s.nextNumber;
    s.stagedMadeSegment = cut;
    s.batch = std::make_shared<StagedBatch>();
  }
  // From the previous record's end: the gap before a moved header (zeros),
  // the header, the payload and the padding.
  const auto at = s.staged.size();
  s.staged.resize(at + (end - seg.end));
  auto* header = s.staged.data() + at + (start - seg.end);
  encodeRecordHeader(header, s.nextNumber, s.durableBefore, payload);
  std::copy(payload.begin(), payload.end(), header + kRecordHeaderSize);
  seg.end = end;
  ++seg.count;
  return {s.nextNumber++, s.batch};
}

}  // namespace

Wal::Wal(std::unique_ptr<WalState> state) : state_(std::move(state)) {}
Wal::~Wal() = default;

std::uint64_t append(Wal& wal, std::span<const std::uint8_t> payload) {
  checkPayloadSize(payload);
  auto& s = wal.state();
  const Lock lock(s.mutex);
  // Written at once, with the records staged before it.
  const auto number = stageLocked(s, payload).first;
  writeStaged(s);
  return number;
}

void sync(Wal& wal) {
  auto& s = wal.state();
  Lock lock(s.mutex);
  throwIfFailed(s);
  // What others staged is appended too; if it found no space, it was not.
  writeStagedOfOthers(s);
  if (s.durableBefore < s.nextNumber) {
    waitDurableLocked(s, lock, s.nextNumber - 1);
  }
}

void waitDurable(Wal& wal, std::uint64_t number) {
  auto& s = wal.state();
  Lock lock(s.mutex);
  if (number >= s.nextNumber) {
    throw ValueError("record " + std::to_string(number) + " has not been appended (the last is " +
                     std::to_string(s.nextNumber - 1) + ")");
  }
  waitDurableLocked(s, lock, number);
}

std::uint64_t appendAndWait(Wal& wal, std::span<const std::uint8_t> payload) {
  checkPayloadSize(payload);
  auto& s = wal.state();
  // One hold of the mutex for both: the callers a sync released come back
  // to a contended mutex. The record is only staged, so the hold makes no
  // system call; the caller that starts the next sync writes it.
  Lock lock(s.mutex);
  const auto [number, batch] = stageLocked(s, payload);
  waitDurableLocked(s, lock, number, batch.get());
  return number;
}

void forEachRecord(const Wal& wal, std::uint64_t from,
                   const std::function<bool(std::uint64_t, std::span<const std::uint8_t>)>& visit) {
  auto& s = wal.state();
  const Lock lock(s.mutex);
  // Staged records are read from the file like the others.
  writeStagedOfOthers(s);
  const auto first = s.segments.front().firstNumber;
  if (from < first || from > s.nextNumber) {
    throw ValueError("record " + std::to_string(from) + " is outside the log, which holds " +
                     std::to_string(first) + " to " + std::to_string(s.nextNumber - 1));
  }
  for (const auto& seg : s.segments) {
    if (seg.firstNumber + seg.count <= from) {
      continue;
    }
    std::shared_ptr<File> file =
        &seg == &s.segments.back() ? s.active : s.files->openFile(seg.path, fmRead);
    SegmentReader reader(*file, seg.end);
    bool more = true;
    const auto scan = scanSegment(reader, seg.firstNumber, [&](std::uint64_t number, auto payload) {
      if (number >= from) {
        more = visit(number, payload);
      }
      return more;
    });
    if (!more) {
      return;
    }
    if (scan.count < seg.count) {
      throw WalError(wekCorruption, "a record no longer decodes", seg.path, scan.stop.start,
                     seg.firstNumber + scan.count);
    }
  }
}

std::vector<WalRecord> readFrom(const Wal& wal, std::uint64_t from) {
  std::vector<WalRecord> records;
  forEachRecord(wal, from, [&](std::uint64_t number, std::span<const std::uint8_t> payload) {
    records.push_back({number, Bytes(payload.begin(), payload.end())});
    return true;
  });
  return records;
}

std::uint64_t firstNumber(const Wal& wal) {
  const Lock lock(wal.state().mutex);
  return wal.state().segments.front().firstNumber;
}

std::uint64_t lastNumber(const Wal& wal) {
  const Lock lock(wal.state().mutex);
  return wal.state().nextNumber - 1;
}

std::uint64_t lastDurableNumber(const Wal& wal) {
  const Lock lock(wal.state().mutex);
  return wal.state().durableBefore - 1;
}

void truncateSuffix(Wal& wal, std::uint64_t from) {
  auto& s = wal.state();
  Lock lock(s.mutex);
  throwIfFailed(s);
  // A sync running now covers records about to go; it ends first, so it
  // cannot count as durable records appended after the cut.
  s.syncEnded.wait(lock, [&] { return !s.syncing; });
  throwIfFailed(s);
  // The cut reads the records below it from the file.
  writeStagedOfOthers(s);
  const auto first = s.segments.front().firstNumber;
  if (from < first || from > s.nextNumber) {
    throw ValueError("cannot cut the log at record " + std::to_string(from) +
                     ": it holds records " + std::to_string(first) + " to " +
                     std::to_string(s.nextNumber - 1));
  }
  if (from == s.nextNumber) {
    return;
  }
  try {
    // Newest first, each removal durable before the next: a crash leaves a
    // prefix of the old log, never a gap.
    while (s.segments.size() > 1 && s.segments.back().firstNumber >= from) {
      s.active.reset();
      s.files->remove(s.segments.back().path);
      s.files->syncDirectory(s.directory);
      s.segments.pop_back();
    }
    auto& seg = s.segments.back();
    if (!s.active) {
      s.active = s.files->openFile(seg.path, fmReadWrite);
    }
    const auto end = endOfRecordsBelow(*s.active, seg, from);
    s.active->truncate(end);
    s.preallocatedEnd = 0;  // the cut freed the room past the end too
    s.active->sync();
    ++s.syncs;
    seg.end = end;
    seg.count = from - seg.firstNumber;
    s.nextNumber = from;
    // Earlier segments were synced when they were closed; the sync above
    // covered this one.
    s.durableBefore = from;
    // Callers holding a sync back for records now cut look again.
    wakeWaiters(s);
  } catch (const WalError& e) {
    failLog(s, e);
    throw;
  }
}

void dropPrefix(Wal& wal, std::uint64_t before) {
  auto& s = wal.state();
  const Lock lock(s.mutex);
  throwIfFailed(s);
  try {
    // Oldest first, each removal durable before the next: a crash never
    // leaves a gap between segments.
    while (s.segments.size() > 1 && s.segments[1].firstNumber <= before) {
      s.files->remove(s.segments.front().path);
      s.files->syncDirectory(s.directory);
      s.segments.erase(s.segments.begin());
    }
  } catch (const WalError& e) {
    failLog(s, e);
    throw;
  }
}

std::vector<std::string> segmentFiles(const Wal& wal) {
  const Lock lock(wal.state().mutex);
  std::vector<std::string> paths;
  for (const auto& seg : wal.state().segments) {
    paths.push_back(seg.path);
  }
  return paths;
}

std::uint64_t syncCount(const Wal& wal) {
  const Lock lock(wal.state().mutex);
  return wal.state().syncs;
}

}  // namespace core::wal
