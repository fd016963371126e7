/*
 * Packs search states into 1 MiB blocks and, once an arena spills, moves each full block to an
 * unnamed temporary file. add() fills the last block and opens another when an entry does not fit;
 * seal() ends the writing, after which block() and entryAt() walk the entries. An empty string in
 * blocks_ means that the block is on disk, while used_ and counts_ still describe it. This works
 * because every block gets an entry as soon as it is opened.
 */
#include "tools/tla_explore/frontier.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace explore {
namespace {

std::system_error fileError(const char* what) { return {errno, std::generic_category(), what}; }

}  // namespace

FrontierArena::FrontierArena(const std::string& spillDirectory) { spill(spillDirectory); }

void FrontierArena::spill(const std::string& spillDirectory) {
  if (file_.get() >= 0) {
    return;
  }
  file_ = core::UniqueFd(::open(spillDirectory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file_.get() < 0) {
    throw fileError(("cannot make a frontier file in " + spillDirectory).c_str());
  }
  // The last block of an unsealed arena is still being filled and stays in memory: of three
  // blocks, 0 and 1 go now, and 2 goes when add() or seal() finishes it.
  const std::size_t full = sealed_ || blocks_.empty() ? blocks_.size() : blocks_.size() - 1;
  for (std::size_t k = 0; k < full; ++k) {
    spillBlock(k);
  }
}

// The plain counters are reset by hand, since moving them would only copy them, and the source
// must not report blocks or entries it gave away.
FrontierArena::FrontierArena(FrontierArena&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      used_(std::move(other.used_)),
      counts_(std::move(other.counts_)),
      inMemory_(std::exchange(other.inMemory_, 0)),
      count_(std::exchange(other.count_, 0)),
      sealed_(std::exchange(other.sealed_, false)),
      file_(std::move(other.file_)) {}

FrontierArena& FrontierArena::operator=(FrontierArena&& other) noexcept {
  // The old contents end up in taken, whose destructor frees the blocks and closes the file.
  // Moving an arena onto itself leaves it unchanged.
  FrontierArena taken(std::move(other));
  std::swap(blocks_, taken.blocks_);
  std::swap(used_, taken.used_);
  std::swap(counts_, taken.counts_);
  std::swap(inMemory_, taken.inMemory_);
  std::swap(count_, taken.count_);
  std::swap(sealed_, taken.sealed_);
  std::swap(file_, taken.file_);
  return *this;
}

void FrontierArena::spillBlock(std::size_t k) {
  std::string& block = blocks_[k];
  if (block.empty()) {
    return;  // on disk already
  }
  // Block k has a fixed place in the file, k MiB from its start, even when earlier blocks are not
  // quite full, so block() needs no table of offsets.
  const auto offset = static_cast<off_t>(k * kBlockBytes);
  // pwrite may write only a part or be interrupted, so the loop goes on from the bytes already
  // written.
  for (std::size_t written = 0; written < block.size();) {
    const ssize_t n = ::pwrite(file_.get(), block.data() + written, block.size() - written,
                               offset + static_cast<off_t>(written));
    if (n < 0 && errno != EINTR) {
      throw fileError("cannot write the frontier file");
    }
    written += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Swapping with a temporary releases the memory, which clear() would keep, and leaves the empty
  // string that marks the block as spilled.
  std::string().swap(block);
  --inMemory_;
}

namespace {

// The parent, the fingerprint and the state's length (7 bits a byte, the
// high bit set on all bytes but the last); returns the bytes written.
std::size_t writeHeader(char* header, std::uint32_t parent, std::uint64_t fingerprint,
                        std::size_t stateBytes) {
  std::memcpy(header, &parent, sizeof parent);
  std::memcpy(header + sizeof parent, &fingerprint, sizeof fingerprint);
  std::size_t length = sizeof parent + sizeof fingerprint;
  // A length of 300 becomes the bytes 0xAC 0x02: the low seven bits (44) with the high bit set,
  // then 2. A length of 0 still takes one byte.
  for (std::uint64_t rest = stateBytes;; rest >>= 7) {
    header[length++] = static_cast<char>((rest & 0x7F) | (rest >= 0x80 ? 0x80 : 0));
    if (rest < 0x80) {
      break;
    }
  }
  return length;
}

// Ten bytes hold any 64-bit length at seven bits a byte.
constexpr std::size_t kHeaderBytes = sizeof(std::uint32_t) + sizeof(std::uint64_t) + 10;

}  // namespace

void FrontierArena::appendEntry(std::string& out, std::uint32_t parent, std::uint64_t fingerprint,
                                std::string_view state) {
  char header[kHeaderBytes];
  out.append(header, writeHeader(header, parent, fingerprint, state.size()));
  out.append(state);
}

void FrontierArena::add(std::uint32_t parent, std::uint64_t fingerprint, std::string_view state) {
  char header[kHeaderBytes];
  const std::size_t length = writeHeader(header, parent, fingerprint, state.size());
  // Checked before the arena changes, since an entry must fit whole in one block.
  if (length + state.size() > kBlockBytes) {
    throw std::length_error("a state of the search takes more than a block");
  }
  if (blocks_.empty() || used_.back() + length + state.size() > kBlockBytes) {
    if (file_.get() >= 0 && !blocks_.empty()) {
      spillBlock(blocks_.size() - 1);
    }
    // Reserving the whole block keeps the appends from reallocating it and matches bytes(), which
    // counts a full block for each one in memory.
    blocks_.emplace_back().reserve(kBlockBytes);
    used_.push_back(0);
    counts_.push_back(0);
    ++inMemory_;
  }
  blocks_.back().append(header, length);
  blocks_.back().append(state);
  used_.back() = blocks_.back().size();
  ++counts_.back();
  ++count_;
}

void FrontierArena::seal() {
  sealed_ = true;
  if (file_.get() >= 0 && !blocks_.empty()) {
    spillBlock(blocks_.size() - 1);
  }
}

std::string_view FrontierArena::block(std::size_t k, std::string& buffer) const {
  if (file_.get() < 0 || !blocks_[k].empty()) {
    return blocks_[k];
  }
  buffer.resize(used_[k]);
  const auto offset = static_cast<off_t>(k * kBlockBytes);
  for (std::size_t read = 0; read < buffer.size();) {
    const ssize_t n = ::pread(file_.get(), buffer.data() + read, buffer.size() - read,
                              offset + static_cast<off_t>(read));
    // Reaching the end of the file before used_[k] bytes are read is an error too; only an
    // interrupted read is tried again.
    if (n == 0 || (n < 0 && errno != EINTR)) {
      throw fileError("cannot read the frontier file");
    }
    read += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  return buffer;
}

// The offset must be the start of an entry. The state returned is a view into block, so it lasts
// only as long as those bytes, and a buffer reused for the next block invalidates it.
std::pair<FrontierEntry, std::size_t> FrontierArena::entryAt(std::string_view block,
                                                             std::size_t offset) {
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
  entry.state = block.substr(offset, length);
  return {entry, offset + length};
}

// Both limits must be passed: with a million visited states, the search must hold over 90,000,000
// bytes and the frontier more than leastSpilled.
bool frontierTooLarge(std::uint64_t frontierBytes, std::uint64_t heldBytes, std::uint64_t states,
                      std::uint64_t leastSpilled) {
  return frontierBytes > leastSpilled && heldBytes > kSpillBytesPerState * states;
}

}  // namespace explore
