// One level of the breadth-first search: the states still to expand, each
// as its parent's number, its fingerprint and its compact form (the bytes
// of Run::save(), or the path of steps from a fresh start), packed one after
// another in byte arenas. A worker appends to an arena of its own; a level
// is the arenas of every worker in order, and its states are numbered in
// that order.
//
// Thread safety: an arena is written by one thread at a time; a finished
// level is only read, from any number of threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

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

  // Throws std::length_error for an entry larger than a block.
  void add(std::uint32_t parent, std::uint64_t fingerprint, std::string_view state) {
    char header[sizeof parent + sizeof fingerprint + 10];
    std::memcpy(header, &parent, sizeof parent);
    std::memcpy(header + sizeof parent, &fingerprint, sizeof fingerprint);
    std::size_t used = sizeof parent + sizeof fingerprint;
    for (std::uint64_t length = state.size();; length >>= 7) {
      header[used++] = static_cast<char>((length & 0x7F) | (length >= 0x80 ? 0x80 : 0));
      if (length < 0x80) {
        break;
      }
    }
    if (used + state.size() > kBlockBytes) {
      throw std::length_error("a state of the search takes more than a block");
    }
    if (blocks_.empty() || blocks_.back().size() + used + state.size() > kBlockBytes) {
      blocks_.emplace_back().reserve(kBlockBytes);
    }
    blocks_.back().append(header, used);
    blocks_.back().append(state);
    ++count_;
  }

  // The entry at position, and the position of the next one.
  std::pair<FrontierEntry, std::size_t> at(std::size_t position) const {
    const std::string& block = blocks_[position / kBlockBytes];
    std::size_t offset = position % kBlockBytes;
    FrontierEntry entry;
    std::memcpy(&entry.parent, block.data() + offset, sizeof entry.parent);
    offset += sizeof entry.parent;
    std::memcpy(&entry.fingerprint, block.data() + offset, sizeof entry.fingerprint);
    offset += sizeof entry.fingerprint;
    std::uint64_t length = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(block[offset++]);
      length |= std::uint64_t{byte & 0x7FU} << shift;
      if ((byte & 0x80U) == 0) {
        break;
      }
    }
    entry.state = std::string_view(block).substr(offset, length);
    offset += length;
    const std::size_t blockStart = position - position % kBlockBytes;
    return {entry, offset == block.size() ? blockStart + kBlockBytes : blockStart + offset};
  }

  std::size_t count() const { return count_; }
  // The position after the last entry.
  std::size_t endPosition() const { return blocks_.size() * kBlockBytes; }
  std::size_t bytes() const { return blocks_.size() * kBlockBytes; }

 private:
  std::vector<std::string> blocks_;
  std::size_t count_ = 0;
};

}  // namespace explore
