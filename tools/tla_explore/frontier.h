// One level of the breadth-first search: the states still to expand, each
// as its parent's number, its fingerprint and its compact form (the bytes
// of Run::save(), or the path of steps from a fresh start), packed one after
// another in byte arenas. A worker appends to an arena of its own; a level
// is the arenas of every worker in order, and its states are numbered in
// that order.
//
// An arena may spill: each block it fills is then written to an unlinked
// temporary file and freed, and read back a block at a time into the
// reader's own buffer (not mapped, so the file's pages in the kernel's
// cache are not the process's memory). A spilled level costs the search no
// memory of its own. An arena filled in memory may start to spill at any
// time: the blocks it holds go to the file then (all of them once sealed).
//
// Thread safety: an arena is written by one thread at a time; a sealed
// arena is only read, from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/internal/unique_fd.h"

namespace explore {

struct FrontierEntry {
  std::uint32_t parent = 0;
  std::uint64_t fingerprint = 0;
  std::string_view state{};
};

// Entries packed into blocks of kBlockBytes, so that the arena grows by a
// block at a time and holds at most one block it does not use. A position
// is block * kBlockBytes + offset; an entry never straddles two blocks.
class FrontierArena {
 public:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

  FrontierArena() = default;
  // An arena whose full blocks go to a temporary file in directory.
  // Throws std::system_error when the file cannot be made.
  explicit FrontierArena(const std::string& spillDirectory);
  FrontierArena(FrontierArena&& other) noexcept;
  FrontierArena& operator=(FrontierArena&& other) noexcept;
  FrontierArena(const FrontierArena&) = delete;
  FrontierArena& operator=(const FrontierArena&) = delete;
  ~FrontierArena() = default;

  // Throws std::length_error for an entry larger than a block, and
  // std::system_error when a spilled block cannot be written.
  void add(std::uint32_t parent, std::uint64_t fingerprint, std::string_view state);
  // Ends writing: a spilling arena writes its last block.
  void seal();
  // From now on full blocks go to a temporary file in spillDirectory, and
  // those held already go there now: every one of a sealed arena, all but
  // the one being filled otherwise. Does nothing more to an arena that
  // spills already. Throws std::system_error as the spilling constructor
  // and add() do.
  void spill(const std::string& spillDirectory);

  std::size_t blocks() const { return used_.size(); }
  // Entries in block k.
  std::size_t countIn(std::size_t k) const { return counts_[k]; }
  // The bytes of block k: a view of memory, or of buffer, into which a
  // spilled block is read. Throws std::system_error when it cannot be read.
  std::string_view block(std::size_t k, std::string& buffer) const;
  // Appends an entry to out as add() packs it in a block, so that entryAt
  // reads it (a batch of entries sent elsewhere).
  static void appendEntry(std::string& out, std::uint32_t parent, std::uint64_t fingerprint,
                          std::string_view state);
  // The entry at offset of a block's bytes, and the offset of the next one.
  static std::pair<FrontierEntry, std::size_t> entryAt(std::string_view block, std::size_t offset);

  std::size_t count() const { return count_; }
  // Bytes of memory the arena holds (a spilled block holds none).
  std::size_t bytes() const { return inMemory_ * kBlockBytes; }
  bool spills() const { return file_.get() >= 0; }

 private:
  void spillBlock(std::size_t k);

  std::vector<std::string> blocks_;  // empty where spilled
  std::vector<std::size_t> used_;    // bytes used of each block
  std::vector<std::size_t> counts_;  // entries of each block
  std::size_t inMemory_ = 0;
  std::size_t count_ = 0;
  bool sealed_ = false;
  core::UniqueFd file_;
};

// Whether the frontier, frontierBytes of memory, should go to disk while
// the search holds heldBytes (its tables and frontier, or the process's
// resident memory where that is more) for states visited states: past
// kSpillBytesPerState bytes a visited state, so that the peak stays within
// about 100 bytes a state whatever the size of a state's compact form (the
// visited set and the paths take 25 to 35 of them), and only once the
// frontier holds more than leastSpilled bytes, below which it is not worth
// the disk (Resources::leastFrontierSpilled). A search that stays below
// keeps its levels in memory.
constexpr std::uint64_t kSpillBytesPerState = 90;
bool frontierTooLarge(std::uint64_t frontierBytes, std::uint64_t heldBytes, std::uint64_t states,
                      std::uint64_t leastSpilled);

}  // namespace explore
