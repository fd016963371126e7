// The breadth-first search, level by level. Each level's states are split
// into chunks that the workers take in turn; a worker rebuilds each state,
// takes every enabled step on a fresh rebuild, and keeps the successors
// whose fingerprints are new. Between levels the workers' successors are
// numbered and recorded (parent number and fingerprint, 12 bytes a state),
// so that the path to any state can be found again: from a fresh start,
// the step whose successor has the next fingerprint of the chain.
//
// Every worker count visits the same set of states: a level's successors
// are the same set whoever expands which state. A level that holds a
// violation is checked to its end and the violating state with the least
// fingerprint is reported, so the verdict does not depend on the workers'
// timing either.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tools/tla_explore/crash_record.h"
#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/fingerprint_set.h"
#include "tools/tla_explore/frontier.h"
#include "tools/tla_explore/memory.h"
#include "tools/tla_explore/schedule.h"
#include "tools/tla_explore/search_path.h"
#include "tools/tla_explore/shrink.h"
#include "tools/tla_explore/state_expansion.h"
#include "tools/tla_explore/stop_request.h"

namespace explore {
namespace {

constexpr std::size_t kChunk = 64;  // states a worker takes at once
// A spilled block is read whole by each worker that takes a part of it:
// in this many parts, so that the ends of levels keep the workers busy.
constexpr std::size_t kPartsOfASpilledBlock = 8;

// Numbers to parents and fingerprints, in blocks so that growing never
// copies what is there.
template <typename T>
class BlockArray {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  void push(T value) {
    if (size_ % kBlock == 0) {
      blocks_.push_back(std::make_unique<T[]>(kBlock));
    }
    blocks_[size_ / kBlock][size_ % kBlock] = value;
    ++size_;
  }
  T operator[](std::size_t k) const { return blocks_[k / kBlock][k % kBlock]; }
  std::size_t size() const { return size_; }
  std::uint64_t bytes() const { return blocks_.size() * kBlock * sizeof(T); }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// A state found to break an invariant.
struct Found {
  std::uint64_t fingerprint = 0;
  std::uint32_t parent = 0;
  Violation violation{};
};

// A stretch of one block of an arena of the present level.
struct Chunk {
  const FrontierArena* arena = nullptr;
  std::size_t block = 0;
  std::size_t offset = 0;
  std::size_t skip = 0;  // entries to pass over from offset (a part of a spilled block)
  std::size_t count = 0;
  std::uint32_t firstNumber = 0;
};

class Search final : public FingerprintChain {
 public:
  Search(const Component& component, Options options, const Resources& resources)
      : component_(component),
        options_(std::move(options)),
        jobs_(component.runsInParallel() ? std::max<std::size_t>(1, resources.jobs) : 1),
        maxMemory_(resources.maxMemory),
        spillAbove_(resources.spillAbove != 0 ? resources.spillAbove : resources.maxMemory / 2),
        leastFrontierSpilled_(resources.leastFrontierSpilled),
        spillDirectory_(resources.spillDirectory) {}

  Report run(const ProgressListener& progress);

  void writeChain(int fd, std::uint32_t number) const override;

 private:
  void expand(const Chunk& chunk, StateExpander::Runs& runs, FrontierArena& next,
              std::vector<Found>& found);
  void work(const std::vector<Chunk>& chunks, FrontierArena& next, std::vector<Found>& found);
  std::uint64_t memoryHeld() const;
  // Bytes of memory the present level and the next one hold.
  std::uint64_t frontierHeld() const;
  // The steps from a fresh start to the state number's successor with
  // fingerprint target.
  std::vector<std::string> pathTo(std::uint32_t number, std::uint64_t target) const;
  Report snapshot() const;

  const Component& component_;
  const Options options_;
  const std::size_t jobs_;
  const std::uint64_t maxMemory_;
  const std::uint64_t spillAbove_;  // 0: never
  const std::uint64_t leastFrontierSpilled_;
  const std::string spillDirectory_;
  std::optional<StateExpander> expander_;  // made once the search knows whether runs save
  bool spilling_ = false;                  // new levels go to disk
  std::atomic<bool> spillNow_{false};      // the next level goes to disk from now on
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  FingerprintSet visited_;
  BlockArray<std::uint32_t> parents_;
  BlockArray<std::uint64_t> fingerprints_;
  std::vector<FrontierArena> level_;
  std::uint64_t depth_ = 0;

  std::atomic<std::size_t> nextChunk_{0};
  std::atomic<std::uint64_t> schedules_{0};
  std::atomic<std::uint64_t> steps_{0};
  std::atomic<std::uint64_t> nextLevelBytes_{0};
  std::atomic<bool> violated_{false};     // the present level holds a violation
  std::atomic<bool> stop_{false};         // out of memory or stopped: every worker stops
  std::atomic<bool> interrupted_{false};  // a stop was requested (stop_request.h)
  std::atomic<bool> allocationFailed_{false};
  std::atomic<std::uint64_t> peakMemory_{0};
  std::mutex errorLock_;      // guards error_
  std::exception_ptr error_;  // the first error a worker met
};

void Search::expand(const Chunk& chunk, StateExpander::Runs& runs, FrontierArena& next,
                    std::vector<Found>& found) {
  thread_local std::string buffer;
  const std::string_view block = chunk.arena->block(chunk.block, buffer);
  std::size_t offset = chunk.offset;
  for (std::size_t k = 0; k < chunk.skip; ++k) {
    offset = FrontierArena::entryAt(block, offset).second;
  }
  for (std::size_t k = 0; k < chunk.count && !stop_; ++k) {
    const auto [entry, after] = FrontierArena::entryAt(block, offset);
    offset = after;
    const std::uint32_t number = chunk.firstNumber + static_cast<std::uint32_t>(k);
    const std::string_view state = entry.state;
    const bool whole = expander_->expand(
        state, *this, number,
        [&](StateExpander::Successor& successor) {
          steps_.fetch_add(1, std::memory_order_relaxed);
          const bool fresh = visited_.insert(successor.fingerprint);
          if (successor.outcome.violation) {
            violated_ = true;
            found.push_back(
                Found{successor.fingerprint, number, std::move(*successor.outcome.violation)});
            return;
          }
          if (fresh && !violated_) {
            if (spillNow_.load(std::memory_order_relaxed) && !next.spills()) {
              const std::size_t held = next.bytes();
              next.spill(spillDirectory_);
              nextLevelBytes_.fetch_sub(held - next.bytes(), std::memory_order_relaxed);
            }
            const std::size_t before = next.bytes();
            next.add(number, successor.fingerprint,
                     expander_->compact(successor.run, state, successor.step));
            nextLevelBytes_.fetch_add(next.bytes() - before, std::memory_order_relaxed);
          }
        },
        runs);
    if (!whole) {
      interrupted_ = true;
      stop_ = true;
      return;
    }
    schedules_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Search::work(const std::vector<Chunk>& chunks, FrontierArena& next,
                  std::vector<Found>& found) {
  try {
    StateExpander::Runs runs;  // this worker's, from chunk to chunk
    for (std::size_t k = nextChunk_++; k < chunks.size() && !stop_; k = nextChunk_++) {
      expand(chunks[k], runs, next, found);
    }
  } catch (const std::bad_alloc&) {
    allocationFailed_ = true;
    stop_ = true;
  } catch (...) {
    const std::scoped_lock locked(errorLock_);
    if (!error_) {
      error_ = std::current_exception();
    }
    stop_ = true;
  }
}

std::uint64_t Search::memoryHeld() const {
  return visited_.bytes() + parents_.bytes() + fingerprints_.bytes() + frontierHeld();
}

std::uint64_t Search::frontierHeld() const {
  std::uint64_t held = nextLevelBytes_.load(std::memory_order_relaxed);
  for (const FrontierArena& arena : level_) {
    held += arena.bytes();
  }
  return held;
}

Report Search::snapshot() const {
  Report report{.component = std::string(component_.name()), .exhaustive = true};
  report.schedules = schedules_;
  report.steps = steps_;
  report.states = visited_.size();
  report.depth = depth_;
  report.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  report.memory = std::max<std::uint64_t>(peakMemory_, memoryHeld());
  report.spilled = spilling_;
  return report;
}

void Search::writeChain(int fd, std::uint32_t number) const {
  for (; number != 0; number = parents_[number]) {
    writeChainLine(fd, fingerprints_[number]);
  }
}

std::vector<std::string> Search::pathTo(std::uint32_t number, std::uint64_t target) const {
  std::vector<std::uint64_t> chain{target};
  for (; number != 0; number = parents_[number]) {
    chain.push_back(fingerprints_[number]);
  }
  std::ranges::reverse(chain);
  return pathByFingerprints(component_, options_, chain);
}

Report Search::run(const ProgressListener& progress) {
  std::unique_ptr<Run> root = component_.start(options_);
  const bool saves = root->save().has_value();
  expander_.emplace(component_, options_, saves);
  const std::uint64_t rootFingerprint = stateHash(*root);
  visited_.insert(rootFingerprint);
  parents_.push(0);
  fingerprints_.push(rootFingerprint);
  if (std::optional<Violation> violation = root->check()) {
    Report report = snapshot();
    report.failure = Failure{.violation = std::move(*violation)};
    return report;
  }
  level_.resize(1);
  level_[0].add(0, rootFingerprint, saves ? *root->save() : std::string{});
  root.reset();
  std::uint32_t firstNumber = 0;
  while (true) {
    std::vector<Chunk> chunks;
    std::uint32_t number = firstNumber;
    for (const FrontierArena& arena : level_) {
      for (std::size_t b = 0; b < arena.blocks(); ++b) {
        const std::size_t inBlock = arena.countIn(b);
        if (arena.spills()) {
          const std::size_t part =
              std::max(kChunk, (inBlock + kPartsOfASpilledBlock - 1) / kPartsOfASpilledBlock);
          for (std::size_t k = 0; k < inBlock; k += part) {
            const std::size_t count = std::min(part, inBlock - k);
            chunks.push_back(Chunk{&arena, b, 0, k, count, number});
            number += static_cast<std::uint32_t>(count);
          }
          continue;
        }
        std::string unused;
        const std::string_view block = arena.block(b, unused);
        std::size_t offset = 0;
        for (std::size_t k = 0; k < inBlock; k += kChunk) {
          Chunk chunk{&arena, b, offset, 0, std::min(kChunk, inBlock - k), number};
          for (std::size_t skip = 0; skip < chunk.count; ++skip) {
            offset = FrontierArena::entryAt(block, offset).second;
          }
          number += static_cast<std::uint32_t>(chunk.count);
          chunks.push_back(chunk);
        }
      }
    }
    if (chunks.empty()) {
      break;
    }
    std::vector<FrontierArena> next;
    for (std::size_t w = 0; w < jobs_; ++w) {
      next.push_back(spilling_ ? FrontierArena(spillDirectory_) : FrontierArena());
    }
    std::vector<std::vector<Found>> found(jobs_);
    nextChunk_ = 0;
    nextLevelBytes_ = 0;
    std::mutex lock;  // guards running
    std::condition_variable finished;
    std::size_t running = jobs_;
    std::vector<std::jthread> workers;
    for (std::size_t w = 0; w < jobs_; ++w) {
      workers.emplace_back([&, w] {
        const AlternateSignalStack signalStack;
        work(chunks, next[w], found[w]);
        const std::scoped_lock locked(lock);
        --running;
        finished.notify_all();
      });
    }
    // Watch memory and report progress until the workers are done.
    for (std::unique_lock locked(lock); running > 0;) {
      finished.wait_for(locked, std::chrono::milliseconds(100), [&] { return running == 0; });
      const std::uint64_t held = std::max(memoryHeld(), residentBytes());
      peakMemory_ = std::max<std::uint64_t>(peakMemory_, held);
      if (maxMemory_ != 0 && held > maxMemory_) {
        stop_ = true;
      }
      if (!spilling_ &&
          frontierTooLarge(frontierHeld(), held, visited_.size(), leastFrontierSpilled_)) {
        spilling_ = true;
        spillNow_ = true;
      }
      if (stopRequested()) {
        interrupted_ = true;
        stop_ = true;
      }
      if (progress) {
        locked.unlock();
        progress(snapshot());
        locked.lock();
      }
    }
    workers.clear();
    if (error_) {
      std::rethrow_exception(error_);
    }
    for (FrontierArena& arena : next) {
      arena.seal();
    }
    std::vector<Found> violations;
    for (std::vector<Found>& some : found) {
      std::ranges::move(some, std::back_inserter(violations));
    }
    // A violation found before the budget stopped the level is still one.
    if (stop_ && violations.empty()) {
      Report report = snapshot();
      if (interrupted_ && !allocationFailed_) {
        report.stoppedBy = stopSignal();
      } else {
        report.outOfMemory = true;
        report.allocationFailed = allocationFailed_;
      }
      return report;
    }
    ++depth_;
    if (!violations.empty()) {
      const Found& least = *std::ranges::min_element(
          violations, {}, [](const Found& f) { return std::pair(f.fingerprint, f.parent); });
      std::vector<std::string> steps = pathTo(least.parent, least.fingerprint);
      Report report = snapshot();
      const std::string invariant = least.violation.invariant;
      report.failure = Failure{.violation = least.violation,
                               .foundAfter = steps.size(),
                               .steps = shrink(component_, options_, std::move(steps), invariant)};
      return report;
    }
    firstNumber = static_cast<std::uint32_t>(parents_.size());
    std::string buffer;
    for (const FrontierArena& arena : next) {
      for (std::size_t b = 0; b < arena.blocks(); ++b) {
        const std::string_view block = arena.block(b, buffer);
        std::size_t offset = 0;
        for (std::size_t k = 0; k < arena.countIn(b); ++k) {
          const auto [entry, after] = FrontierArena::entryAt(block, offset);
          if (parents_.size() == std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("more than 2^32 states to number");
          }
          parents_.push(entry.parent);
          fingerprints_.push(entry.fingerprint);
          offset = after;
        }
      }
    }
    std::uint64_t nextBytes = 0;
    for (const FrontierArena& arena : next) {
      nextBytes += arena.bytes();
    }
    if (!spilling_ && frontierTooLarge(nextBytes, std::max(memoryHeld(), residentBytes()),
                                       visited_.size(), leastFrontierSpilled_)) {
      spilling_ = true;
    }
    if (spilling_) {
      // What was still in memory when the level began to spill, or all of
      // a level found too large only at its end.
      for (FrontierArena& arena : next) {
        arena.spill(spillDirectory_);
      }
    }
    level_ = std::move(next);
    nextLevelBytes_ = 0;
    if (spillAbove_ != 0 && !spilling_ && std::max(memoryHeld(), residentBytes()) > spillAbove_) {
      spilling_ = true;
    }
  }
  Report report = snapshot();
  if (depth_ > 0) {
    --report.depth;  // the last level expanded found nothing new
  }
  return report;
}

}  // namespace

std::vector<std::string> pathByFingerprints(const Component& component, const Options& options,
                                            const std::vector<std::uint64_t>& chain) {
  std::vector<std::string> steps;
  std::unique_ptr<Run> run = component.start(options);
  const bool saves = run->save().has_value();
  const auto copyOf = [&](const Run& original) {
    if (saves) {
      return component.restore(options, *original.save());
    }
    std::unique_ptr<Run> copy = component.start(options);
    for (const std::string& step : steps) {
      copy->apply(step);
    }
    return copy;
  };
  for (std::uint64_t next : chain) {
    bool reached = false;
    for (const std::string& step : run->enabledSteps()) {
      std::unique_ptr<Run> child = copyOf(*run);
      const StepInProgress inProgress(steps, step);
      // As the search took it: an exception the step throws is an outcome.
      if (takeStep(*child, step).applied && stateHash(*child) == next) {
        steps.push_back(step);
        run = std::move(child);
        reached = true;
        break;
      }
    }
    if (!reached) {
      throw std::logic_error(std::string(component.name()) +
                             ": a state of the search cannot be reached again from a fresh start");
    }
  }
  return steps;
}

Report exploreExhaustive(const Component& component, const Options& options,
                         const Resources& resources, const ProgressListener& progress) {
  if (!component.searchable()) {
    throw std::invalid_argument(std::string(component.name()) + " has no exhaustive search");
  }
  Options searching = options;
  searching.search = true;
  searching.settings = completeSettings(component, searching);
  Search search(component, std::move(searching), resources);
  return search.run(progress);
}

}  // namespace explore
