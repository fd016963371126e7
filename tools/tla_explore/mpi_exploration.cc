// The distributed search (mpi_exploration.h). What a rank does in a level:
//
//   1. expand each state of the level it owns; a successor it owns itself
//      goes straight into its visited set, any other is appended to the
//      batch for its owner, which is sent (non-blocking) once it holds
//      kBatchBytes; at most kSendsInFlight batches to one rank are in
//      flight, and while it waits for one to go, a rank receives;
//   2. between two states, receive whatever batches have come in, and keep
//      their new states for the next level;
//   3. send the last batches, and tell every rank how many it was sent
//      (MPI_Ialltoall, receiving while it runs); receive until every
//      batch sent to it has come;
//   4. sum the figures of the level over the ranks (MPI_Allreduce): new
//      states, violations, and whether a rank stopped (memory budget, a
//      stop request). No new state anywhere ends the search.
//
// A rank takes its steps in a child process of its own (expansion_child.h),
// so that a crash of the code under test ends the child, not the rank: the
// rank records the crash as the violation of the state it was expanding,
// stops expanding, and the level ends as one with a violation does. A crash
// outranks the invariants' violations of its level, as in the threaded
// search, where a crash ends the level at once.
//
// The child remembers, in a small table indexed by fingerprint, the
// successors it has answered lately: a successor found again is not
// answered again (its owner has it already), which saves most messages,
// since most successors are states seen before. The table forgets (an entry
// is overwritten), which only costs a message.
#include "tools/tla_explore/mpi_exploration.h"

#include <mpi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/tla_explore/crash_record.h"
#include "tools/tla_explore/escaped_error.h"
#include "tools/tla_explore/expansion_child.h"
#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/fingerprint_set.h"
#include "tools/tla_explore/frontier.h"
#include "tools/tla_explore/memory.h"
#include "tools/tla_explore/resources.h"
#include "tools/tla_explore/run_command.h"
#include "tools/tla_explore/schedule.h"
#include "tools/tla_explore/search_path.h"
#include "tools/tla_explore/shrink.h"
#include "tools/tla_explore/stop_request.h"
#include "tools/tla_explore/supervisor.h"

namespace explore {
namespace {

constexpr int kBatchTag = 1;
constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
constexpr std::size_t kSendsInFlight = 4;  // batches to one rank
constexpr std::size_t kChildTableBytes = (std::size_t{1} << 18) * sizeof(std::uint64_t);
constexpr std::uint64_t kNoRank = std::numeric_limits<std::uint32_t>::max();
constexpr auto kMemoryCheckInterval = std::chrono::milliseconds(100);
// How long a rank waits for its child's answers before it looks for
// batches from other ranks again.
constexpr auto kAnswerWait = std::chrono::milliseconds(1);

// Starts MPI for the process and ends it when the rank is done.
class MpiSession {
 public:
  MpiSession() {
    // A rank shares its core with the child that takes its steps: MPI's
    // blocking calls yield the core while they wait, unless the user's
    // own setting says otherwise.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before MPI starts its threads.
    ::setenv("OMPI_MCA_mpi_yield_when_idle", "1", 0);
    MPI_Init(nullptr, nullptr);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks_);
  }
  ~MpiSession() { MPI_Finalize(); }
  MpiSession(const MpiSession&) = delete;
  MpiSession& operator=(const MpiSession&) = delete;

  int rank() const { return rank_; }
  int ranks() const { return ranks_; }

 private:
  int rank_ = 0;
  int ranks_ = 1;
};

// A rank with nothing to do but wait for others sleeps between looks, so
// that it leaves its core to the processes that expand states (its own
// child's, and on one machine the other ranks').
void waitABit() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

std::uint64_t sumOverRanks(std::uint64_t value) {
  std::uint64_t sum = 0;
  MPI_Allreduce(&value, &sum, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
  return sum;
}

std::uint64_t leastOverRanks(std::uint64_t value) {
  std::uint64_t least = 0;
  MPI_Allreduce(&value, &least, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
  return least;
}

// Sends text from root to every rank; returns it on each.
std::string broadcast(std::string text, int root) {
  std::uint64_t length = text.size();
  MPI_Bcast(&length, 1, MPI_UINT64_T, root, MPI_COMM_WORLD);
  text.resize(length);
  MPI_Bcast(text.data(), static_cast<int>(length), MPI_BYTE, root, MPI_COMM_WORLD);
  return text;
}

// How a state this rank owns was reached.
struct Record {
  std::uint64_t fingerprint = 0;
  std::uint32_t parentNumber = 0;
  std::uint32_t parentRank = 0;  // kNoRank for the first state
};

// A violating successor this rank found, and the state it expanded; or a
// crash in step crashStep of state number parent, whose fingerprint is
// fingerprint.
struct Found {
  std::uint64_t fingerprint = 0;
  std::uint32_t parent = 0;
  Violation violation{};
  int crashSignal = 0;
  std::string crashStep{};
};

// The figures of a level, summed over the ranks at its end.
struct LevelFigures {
  std::uint64_t newStates = 0;
  std::uint64_t violations = 0;
  std::uint64_t crashes = 0;
  std::uint64_t halted = 0;  // ranks that stopped expanding (memory, stop request)
  std::uint64_t interrupted = 0;
  std::uint64_t allocationFailed = 0;
  std::uint64_t states = 0;
  std::uint64_t steps = 0;
  std::uint64_t schedules = 0;
  std::uint64_t memory = 0;
  std::uint64_t spilling = 0;  // ranks whose frontier goes to disk
};

// Batches to one rank: the one being filled and those in flight.
struct Outbox {
  struct Sent {
    std::string bytes;
    MPI_Request request = MPI_REQUEST_NULL;
  };
  std::string batch;
  std::deque<Sent> inFlight;  // a deque keeps each batch where it is while MPI sends it
  std::uint64_t sentThisLevel = 0;
};

class DistributedSearch final : public ExpansionChild::Listener {
 public:
  DistributedSearch(const Component& component, Options options, const Resources& resources,
                    const MpiSession& session, std::string_view program)
      : component_(component),
        options_(std::move(options)),
        program_(program),
        rank_(session.rank()),
        ranks_(session.ranks()),
        maxMemory_(resources.maxMemory),
        spillAbove_(resources.spillAbove != 0 ? resources.spillAbove : resources.maxMemory / 2),
        leastFrontierSpilled_(resources.leastFrontierSpilled),
        spillDirectory_(resources.spillDirectory),
        outboxes_(static_cast<std::size_t>(ranks_)),
        received_(static_cast<std::size_t>(ranks_)) {}

  Report run(const ProgressListener& progress);

  // The child's answers.
  void successor(std::uint32_t number, std::uint64_t fingerprint,
                 std::string_view compact) override;
  void violation(std::uint32_t number, std::uint64_t fingerprint, Violation violation) override;
  void expanded(std::uint32_t number, std::uint64_t steps) override;

 private:
  int ownerOf(std::uint64_t fingerprint) const {
    return static_cast<int>((fingerprint >> 32) % static_cast<std::uint64_t>(ranks_));
  }
  void expandLevel(const FrontierArena& level, FrontierArena& next);
  // Hands the child's answers over, receives batches, watches resources.
  void pumpChild();
  // The number of a state new to this rank, now recorded; nothing for one
  // it holds already.
  std::optional<std::uint32_t> admit(std::uint64_t fingerprint, std::uint32_t parentRank,
                                     std::uint32_t parentNumber);
  void addToNext(std::uint32_t number, std::uint64_t fingerprint, std::string_view state,
                 FrontierArena& next);
  void send(int destination, FrontierArena& next);
  // Receives every batch that has come in.
  // Receives every batch that has come in; false when none had.
  bool receiveWaiting(FrontierArena& next);
  void receive(const MPI_Status& status, FrontierArena& next);
  void endExchange(FrontierArena& next);
  void watchResources();
  std::uint64_t memoryHeld() const;
  LevelFigures sumLevel() const;
  Report reportOf(const LevelFigures& figures) const;
  // The least violation over the ranks, its path found and, at rank 0,
  // shrunk.
  Failure agreeOnViolation(bool crash);

  const Component& component_;
  const Options options_;
  const std::string_view program_;
  const int rank_;
  const int ranks_;
  const std::uint64_t maxMemory_;
  const std::uint64_t spillAbove_;
  const std::uint64_t leastFrontierSpilled_;
  const std::string spillDirectory_;
  std::optional<ExpansionChild> child_;  // takes this rank's steps
  FrontierArena* next_ = nullptr;        // the level being found
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastCheck_ = started_;

  FingerprintSet visited_;
  std::deque<Record> records_;  // by state number
  std::vector<Outbox> outboxes_;
  std::vector<std::uint64_t> received_;  // batches from each rank this level
  std::string incoming_;
  std::vector<Found> found_;
  std::uint64_t depth_ = 0;
  std::uint64_t steps_ = 0;
  std::uint64_t schedules_ = 0;
  std::uint64_t newStates_ = 0;  // this level
  std::uint64_t levelBytes_ = 0;
  std::uint64_t peakMemory_ = 0;
  bool spilling_ = false;
  bool halted_ = false;  // this rank expands no more states
  bool interrupted_ = false;
  bool allocationFailed_ = false;
};

std::uint64_t DistributedSearch::memoryHeld() const {
  std::uint64_t held =
      visited_.bytes() + records_.size() * sizeof(Record) + kChildTableBytes + levelBytes_;
  for (const Outbox& outbox : outboxes_) {
    held += outbox.batch.capacity();
    for (const Outbox::Sent& sent : outbox.inFlight) {
      held += sent.bytes.capacity();
    }
  }
  return held;
}

void DistributedSearch::watchResources() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastCheck_ < kMemoryCheckInterval) {
    return;
  }
  lastCheck_ = now;
  const std::uint64_t held = std::max(memoryHeld(), residentBytes());
  peakMemory_ = std::max(peakMemory_, held);
  if (maxMemory_ != 0 && held > maxMemory_) {
    halted_ = true;
  }
  if (!spilling_ && frontierTooLarge(levelBytes_, held, visited_.size(), leastFrontierSpilled_)) {
    // The rest of the level being found goes to disk, and every later one.
    spilling_ = true;
    const std::size_t inMemory = next_->bytes();
    next_->spill(spillDirectory_);
    levelBytes_ -= inMemory - next_->bytes();
  }
  if (stopRequested()) {
    interrupted_ = true;
    halted_ = true;
  }
}

std::optional<std::uint32_t> DistributedSearch::admit(std::uint64_t fingerprint,
                                                      std::uint32_t parentRank,
                                                      std::uint32_t parentNumber) {
  if (!visited_.insert(fingerprint)) {
    return std::nullopt;
  }
  if (records_.size() == std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("more than 2^32 states to number on one rank");
  }
  records_.push_back(Record{fingerprint, parentNumber, parentRank});
  ++newStates_;
  return static_cast<std::uint32_t>(records_.size() - 1);
}

void DistributedSearch::addToNext(std::uint32_t number, std::uint64_t fingerprint,
                                  std::string_view state, FrontierArena& next) {
  // Once this level holds a violation the search ends with it.
  if (!found_.empty()) {
    return;
  }
  // The entry's parent field holds the state's own number: what its
  // successors name as their parent.
  const std::size_t before = next.bytes();
  next.add(number, fingerprint, state);
  levelBytes_ += next.bytes() - before;
}

void DistributedSearch::receive(const MPI_Status& status, FrontierArena& next) {
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  incoming_.resize(static_cast<std::size_t>(count));
  MPI_Recv(incoming_.data(), count, MPI_BYTE, status.MPI_SOURCE, kBatchTag, MPI_COMM_WORLD,
           MPI_STATUS_IGNORE);
  ++received_[static_cast<std::size_t>(status.MPI_SOURCE)];
  for (std::size_t offset = 0; offset < incoming_.size();) {
    const auto [entry, after] = FrontierArena::entryAt(incoming_, offset);
    if (const std::optional<std::uint32_t> number =
            admit(entry.fingerprint, static_cast<std::uint32_t>(status.MPI_SOURCE), entry.parent)) {
      addToNext(*number, entry.fingerprint, entry.state, next);
    }
    offset = after;
  }
}

bool DistributedSearch::receiveWaiting(FrontierArena& next) {
  for (bool any = false;; any = true) {
    int waiting = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, kBatchTag, MPI_COMM_WORLD, &waiting, &status);
    if (waiting == 0) {
      return any;
    }
    receive(status, next);
  }
}

void DistributedSearch::send(int destination, FrontierArena& next) {
  Outbox& outbox = outboxes_[static_cast<std::size_t>(destination)];
  // Batches that went free their memory; a full window waits, receiving
  // meanwhile, so that two ranks sending to each other both get on.
  while (!outbox.inFlight.empty()) {
    int done = 0;
    MPI_Test(&outbox.inFlight.front().request, &done, MPI_STATUS_IGNORE);
    if (done != 0) {
      outbox.inFlight.pop_front();
    } else if (outbox.inFlight.size() < kSendsInFlight) {
      break;
    } else if (!receiveWaiting(next)) {
      waitABit();
    }
  }
  Outbox::Sent& sent = outbox.inFlight.emplace_back();
  sent.bytes.swap(outbox.batch);
  ++outbox.sentThisLevel;
  outbox.batch.reserve(kBatchBytes + kBatchBytes / 4);
  // The analyzer's MPI check follows a request within one function; these
  // stay in the outbox and are waited for above or in endExchange().
  // NOLINTBEGIN(clang-analyzer-optin.mpi.MPI-Checker)
  MPI_Isend(sent.bytes.data(), static_cast<int>(sent.bytes.size()), MPI_BYTE, destination,
            kBatchTag, MPI_COMM_WORLD, &sent.request);
}
// NOLINTEND(clang-analyzer-optin.mpi.MPI-Checker)

void DistributedSearch::successor(std::uint32_t number, std::uint64_t fingerprint,
                                  std::string_view compact) {
  const int owner = ownerOf(fingerprint);
  if (owner == rank_) {
    if (const std::optional<std::uint32_t> own =
            admit(fingerprint, static_cast<std::uint32_t>(rank_), number)) {
      addToNext(*own, fingerprint, compact, *next_);
    }
    return;
  }
  Outbox& outbox = outboxes_[static_cast<std::size_t>(owner)];
  FrontierArena::appendEntry(outbox.batch, number, fingerprint, compact);
  if (outbox.batch.size() >= kBatchBytes) {
    send(owner, *next_);
  }
}

void DistributedSearch::violation(std::uint32_t number, std::uint64_t fingerprint,
                                  Violation violation) {
  found_.push_back(Found{fingerprint, number, std::move(violation)});
}

void DistributedSearch::expanded(std::uint32_t /*number*/, std::uint64_t steps) {
  steps_ += steps;
  ++schedules_;
}

void DistributedSearch::pumpChild() {
  try {
    if (const std::optional<ExpansionChild::Crash> crash = child_->pump(kAnswerWait, *this)) {
      const Violation violation = crashViolation(crash->signal, crash->step);
      found_.push_back(Found{.fingerprint = records_.at(crash->number).fingerprint,
                             .parent = crash->number,
                             .violation = violation,
                             .crashSignal = crash->signal,
                             .crashStep = crash->step});
      halted_ = true;
    }
  } catch (const std::bad_alloc&) {
    allocationFailed_ = true;
    halted_ = true;
  }
  receiveWaiting(*next_);
  watchResources();
}

void DistributedSearch::expandLevel(const FrontierArena& level, FrontierArena& next) {
  next_ = &next;
  std::string buffer;
  for (std::size_t b = 0; b < level.blocks() && !halted_; ++b) {
    const std::string_view block = level.block(b, buffer);
    std::size_t offset = 0;
    for (std::size_t k = 0; k < level.countIn(b) && !halted_; ++k) {
      const auto [entry, after] = FrontierArena::entryAt(block, offset);
      offset = after;
      while (!child_->ready() && !halted_) {
        pumpChild();
      }
      if (!halted_) {
        child_->push(entry.parent, entry.state);
      }
    }
  }
  while (child_->pending() > 0 && !halted_) {
    pumpChild();
  }
  endExchange(next);
}

void DistributedSearch::endExchange(FrontierArena& next) {
  for (int destination = 0; destination < ranks_; ++destination) {
    if (!outboxes_[static_cast<std::size_t>(destination)].batch.empty()) {
      send(destination, next);
    }
  }
  std::vector<std::uint64_t> sentTo(static_cast<std::size_t>(ranks_));
  for (std::size_t k = 0; k < sentTo.size(); ++k) {
    sentTo[k] = outboxes_[k].sentThisLevel;
  }
  // Non-blocking, and receiving meanwhile: a rank still expanding may be
  // waiting for room to send to this one.
  std::vector<std::uint64_t> expected(sentTo.size());
  MPI_Request counts = MPI_REQUEST_NULL;
  MPI_Ialltoall(sentTo.data(), 1, MPI_UINT64_T, expected.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD,
                &counts);
  for (int done = 0; done == 0;) {
    if (!receiveWaiting(next)) {
      waitABit();
    }
    MPI_Test(&counts, &done, MPI_STATUS_IGNORE);
  }
  MPI_Wait(&counts, MPI_STATUS_IGNORE);  // done: it returns at once
  for (std::size_t source = 0; source < expected.size(); ++source) {
    while (received_[source] < expected[source]) {
      int waiting = 0;
      MPI_Status status;
      MPI_Iprobe(static_cast<int>(source), kBatchTag, MPI_COMM_WORLD, &waiting, &status);
      if (waiting != 0) {
        receive(status, next);
      } else {
        waitABit();
      }
    }
  }
  for (Outbox& outbox : outboxes_) {
    for (Outbox::Sent& sent : outbox.inFlight) {
      // Started by send() (the analyzer looks for it in this function).
      // NOLINTNEXTLINE(clang-analyzer-optin.mpi.MPI-Checker)
      MPI_Wait(&sent.request, MPI_STATUS_IGNORE);
    }
    outbox.inFlight.clear();
    outbox.sentThisLevel = 0;
  }
  std::ranges::fill(received_, 0);
}

LevelFigures DistributedSearch::sumLevel() const {
  const auto crashes = static_cast<std::uint64_t>(
      std::ranges::count_if(found_, [](const Found& found) { return found.crashSignal != 0; }));
  const std::array<std::uint64_t, 11> mine{newStates_,
                                           found_.size(),
                                           crashes,
                                           halted_ ? 1U : 0U,
                                           interrupted_ ? 1U : 0U,
                                           allocationFailed_ ? 1U : 0U,
                                           visited_.size(),
                                           steps_,
                                           schedules_,
                                           std::max(peakMemory_, memoryHeld()),
                                           spilling_ ? 1U : 0U};
  std::array<std::uint64_t, 11> sum{};
  MPI_Allreduce(mine.data(), sum.data(), static_cast<int>(sum.size()), MPI_UINT64_T, MPI_SUM,
                MPI_COMM_WORLD);
  return LevelFigures{sum[0], sum[1], sum[2], sum[3], sum[4], sum[5],
                      sum[6], sum[7], sum[8], sum[9], sum[10]};
}

Report DistributedSearch::reportOf(const LevelFigures& figures) const {
  Report report{.component = std::string(component_.name()), .exhaustive = true};
  report.schedules = figures.schedules;
  report.steps = figures.steps;
  report.states = figures.states;
  report.depth = depth_;
  report.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  report.memory = figures.memory;
  report.spilled = figures.spilling != 0;
  return report;
}

Failure DistributedSearch::agreeOnViolation(bool crash) {
  const Found* least = nullptr;
  for (const Found& found : found_) {
    if (crash && found.crashSignal == 0) {
      continue;  // a crash of the level outranks the invariants
    }
    if (!least ||
        std::pair(found.fingerprint, found.parent) < std::pair(least->fingerprint, least->parent)) {
      least = &found;
    }
  }
  const std::uint64_t fingerprint =
      leastOverRanks(least ? least->fingerprint : std::numeric_limits<std::uint64_t>::max());
  const bool holds = least && least->fingerprint == fingerprint;
  const auto holder =
      static_cast<int>(leastOverRanks(holds ? static_cast<std::uint64_t>(rank_) : kNoRank));
  const Found* held = rank_ == holder ? least : nullptr;
  std::string invariant = broadcast(held ? held->violation.invariant : "", holder);
  std::string detail = broadcast(held ? held->violation.detail : "", holder);
  const std::string crashStep = broadcast(held ? held->crashStep : "", holder);
  std::uint64_t crashSignal = held ? static_cast<std::uint64_t>(held->crashSignal) : 0U;
  MPI_Bcast(&crashSignal, 1, MPI_UINT64_T, holder, MPI_COMM_WORLD);
  // Back from the expanded state to the first one, each record asked of
  // the rank that holds it; the first state's own fingerprint is not part
  // of a path. A crash came in a step of the expanded state itself.
  std::vector<std::uint64_t> chain;
  if (!crash) {
    chain.push_back(fingerprint);
  }
  std::array<std::uint64_t, 3> at{0, static_cast<std::uint64_t>(holder), held ? held->parent : 0U};
  MPI_Bcast(&at[2], 1, MPI_UINT64_T, holder, MPI_COMM_WORLD);
  while (true) {
    const auto owner = static_cast<int>(at[1]);
    if (rank_ == owner) {
      const Record& record = records_[at[2]];
      at = {record.fingerprint, record.parentRank, record.parentNumber};
    }
    MPI_Bcast(at.data(), static_cast<int>(at.size()), MPI_UINT64_T, owner, MPI_COMM_WORLD);
    if (at[1] == kNoRank) {
      break;
    }
    chain.push_back(at[0]);
  }
  Failure failure{.violation = Violation{std::move(invariant), std::move(detail)},
                  .foundAfter = chain.size() + (crash ? 1 : 0)};
  if (rank_ == 0 && crash) {
    // Found again, shrunk and checked in children of rank 0, as the
    // threaded search's crashes are: the candidates crash.
    const CrashRecord record{.signal = static_cast<int>(crashSignal),
                             .chain = chain,
                             .inSearch = true,
                             .step = crashStep};
    if (std::optional<Failure> shrunk =
            crashFailure(component_, options_, record, record.signal, program_)) {
      failure = std::move(*shrunk);
    }
  } else if (rank_ == 0) {
    std::ranges::reverse(chain);
    failure.steps = shrink(component_, options_, pathByFingerprints(component_, options_, chain),
                           failure.violation.invariant);
  }
  return failure;
}

Report DistributedSearch::run(const ProgressListener& progress) {
  // The child first, so that it starts from none of this rank's runs.
  child_.emplace(component_, options_);
  std::unique_ptr<Run> root = component_.start(options_);
  const bool saves = root->save().has_value();
  const std::uint64_t rootFingerprint = stateHash(*root);
  FrontierArena level;
  if (ownerOf(rootFingerprint) == rank_) {
    visited_.insert(rootFingerprint);
    records_.push_back(Record{rootFingerprint, 0, static_cast<std::uint32_t>(kNoRank)});
    level.add(0, rootFingerprint, saves ? *root->save() : std::string{});
  }
  if (std::optional<Violation> violation = root->check()) {
    Report report = reportOf(LevelFigures{.states = 1});
    report.failure = Failure{.violation = std::move(*violation)};
    return report;
  }
  root.reset();
  while (true) {
    FrontierArena next = spilling_ ? FrontierArena(spillDirectory_) : FrontierArena();
    newStates_ = 0;
    levelBytes_ = level.bytes();
    expandLevel(level, next);
    next.seal();
    if (!spilling_ && frontierTooLarge(next.bytes(), std::max(memoryHeld(), residentBytes()),
                                       visited_.size(), leastFrontierSpilled_)) {
      spilling_ = true;
    }
    if (spilling_) {
      next.spill(spillDirectory_);
    }
    const LevelFigures figures = sumLevel();
    peakMemory_ = std::max(peakMemory_, memoryHeld());
    if (figures.halted != 0 && figures.violations == 0) {
      Report report = reportOf(figures);
      const auto signal = static_cast<int>(
          leastOverRanks(stopSignal() != 0 ? static_cast<std::uint64_t>(stopSignal()) : kNoRank));
      if (figures.interrupted != 0 && figures.allocationFailed == 0) {
        report.stoppedBy = signal;
      } else {
        report.outOfMemory = true;
        report.allocationFailed = figures.allocationFailed != 0;
      }
      return report;
    }
    ++depth_;
    if (figures.violations != 0) {
      Report report = reportOf(figures);
      report.failure = agreeOnViolation(figures.crashes != 0);
      report.endedByCrash = figures.crashes != 0;
      return report;
    }
    if (figures.newStates == 0) {
      Report report = reportOf(figures);
      --report.depth;  // the last level expanded found nothing new
      return report;
    }
    if (rank_ == 0 && progress) {
      progress(reportOf(figures));
    }
    level = std::move(next);
    if (spillAbove_ != 0 && !spilling_ && std::max(memoryHeld(), residentBytes()) > spillAbove_) {
      spilling_ = true;
    }
  }
}

Report exploreDistributed(const Component& component, const Options& options,
                          const Resources& resources, const MpiSession& session,
                          std::string_view program, const ProgressListener& progress) {
  Options searching = options;
  searching.search = true;
  searching.settings = completeSettings(component, searching);
  DistributedSearch search(component, std::move(searching), resources, session, program);
  return search.run(progress);
}

// The exit status every rank ends with when a rank cannot run: the first
// such rank says why. Every rank needs its directory for frontier files
// (on its own machine); rank 0 alone writes traces.
int checkEveryRank(const Command& command, std::string_view program, const MpiSession& session) {
  int status = kExitClean;
  std::string message;
  try {
    checkResources(command, session.rank() == 0);
  } catch (...) {
    std::ostringstream said;
    status = reportEscapedError(program, "", std::current_exception(), said);
    message = said.str();
  }
  const std::uint64_t first =
      leastOverRanks(status != kExitClean ? static_cast<std::uint64_t>(session.rank()) : kNoRank);
  if (first == kNoRank) {
    return kExitClean;
  }
  if (first == static_cast<std::uint64_t>(session.rank())) {
    std::cerr << message << std::flush;
  }
  return static_cast<int>(sumOverRanks(first == static_cast<std::uint64_t>(session.rank())
                                           ? static_cast<std::uint64_t>(status)
                                           : 0));
}

}  // namespace

bool mpiAvailable() { return true; }

int runMpiExploration(const Command& command, std::string_view program, std::ostream& out,
                      ProgressLine& progress) {
  installStopHandlers();
  const MpiSession session;
  try {
    if (const int status = checkEveryRank(command, program, session); status != kExitClean) {
      return status;
    }
    const auto exploreOne = [&](const Component& component, const Budget& /*budget*/,
                                const ProgressListener& listener) {
      return exploreDistributed(component, command.options, command.resources, session, program,
                                listener);
    };
    std::uint64_t status = kExitClean;
    if (session.rank() == 0) {
      status = static_cast<std::uint64_t>(exploreComponents(command, out, progress, exploreOne));
    } else {
      // The other ranks take part in each search and print nothing; they
      // stop where rank 0 does.
      for (const Component* component : command.components) {
        const Report report = exploreOne(*component, {}, {});
        if (report.stoppedBy != 0 && !report.failure) {
          break;
        }
      }
    }
    MPI_Bcast(&status, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
    return static_cast<int>(status);
  } catch (...) {
    // The other ranks would wait for this one for ever.
    const int status = reportEscapedError(program, "", std::current_exception(), std::cerr);
    MPI_Abort(MPI_COMM_WORLD, status);
    return status;
  }
}

}  // namespace explore
