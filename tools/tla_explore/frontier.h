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
#include <string>
#include <string_view>
#include <vector>

namespace explore {

struct FrontierEntry {
  std::uint32_t parent = 0;
  std::uint64_t fingerprint = 0;
  std::string_view state{};
};

class FrontierArena {
 public:
  void add(std::uint32_t parent, std::uint64_t fingerprint, std::string_view state) {
    char header[sizeof parent + sizeof fingerprint];
    std::memcpy(header, &parent, sizeof parent);
    std::memcpy(header + sizeof parent, &fingerprint, sizeof fingerprint);
    bytes_.append(header, sizeof header);
    std::uint64_t length = state.size();
    while (length >= 0x80) {
      bytes_.push_back(static_cast<char>((length & 0x7F) | 0x80));
      length >>= 7;
    }
    bytes_.push_back(static_cast<char>(length));
    bytes_.append(state);
    ++count_;
  }

  // The entry at offset, and the offset of the next one.
  std::pair<FrontierEntry, std::size_t> at(std::size_t offset) const {
    FrontierEntry entry;
    std::memcpy(&entry.parent, bytes_.data() + offset, sizeof entry.parent);
    offset += sizeof entry.parent;
    std::memcpy(&entry.fingerprint, bytes_.data() + offset, sizeof entry.fingerprint);
    offset += sizeof entry.fingerprint;
    std::uint64_t length = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(bytes_[offset++]);
      length |= std::uint64_t{byte & 0x7FU} << shift;
      if ((byte & 0x80U) == 0) {
        break;
      }
    }
    entry.state = std::string_view(bytes_).substr(offset, length);
    return {entry, offset + length};
  }

  std::size_t count() const { return count_; }
  std::size_t endOffset() const { return bytes_.size(); }
  std::size_t bytes() const { return bytes_.capacity(); }
  void clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    count_ = 0;
  }

 private:
  std::string bytes_;
  std::size_t count_ = 0;
};

}  // namespace explore
