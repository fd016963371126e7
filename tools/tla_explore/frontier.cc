#include "tools/tla_explore/frontier.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace explore {
namespace {

std::system_error fileError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

FrontierArena::FrontierArena(const std::string& spillDirectory)
    : file_(::open(spillDirectory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {
  if (file_ < 0) {
    throw fileError(("cannot make a frontier file in " + spillDirectory).c_str());
  }
}

FrontierArena::FrontierArena(FrontierArena&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      used_(std::move(other.used_)),
      inMemory_(std::exchange(other.inMemory_, 0)),
      count_(std::exchange(other.count_, 0)),
      file_(std::exchange(other.file_, -1)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mappedBytes_(std::exchange(other.mappedBytes_, 0)) {}

FrontierArena& FrontierArena::operator=(FrontierArena&& other) noexcept {
  FrontierArena taken(std::move(other));
  std::swap(blocks_, taken.blocks_);
  std::swap(used_, taken.used_);
  std::swap(inMemory_, taken.inMemory_);
  std::swap(count_, taken.count_);
  std::swap(file_, taken.file_);
  std::swap(mapped_, taken.mapped_);
  std::swap(mappedBytes_, taken.mappedBytes_);
  return *this;
}

FrontierArena::~FrontierArena() {
  if (mapped_) {
    ::munmap(const_cast<char*>(mapped_), mappedBytes_);
  }
  if (file_ >= 0) {
    ::close(file_);
  }
}

void FrontierArena::spillLast() {
  std::string& block = blocks_.back();
  const auto offset = static_cast<off_t>((blocks_.size() - 1) * kBlockBytes);
  for (std::size_t written = 0; written < block.size();) {
    const ssize_t n = ::pwrite(file_, block.data() + written, block.size() - written,
                               offset + static_cast<off_t>(written));
    if (n < 0 && errno != EINTR) {
      throw fileError("cannot write the frontier file");
    }
    written += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  std::string().swap(block);
  --inMemory_;
}

void FrontierArena::add(std::uint32_t parent, std::uint64_t fingerprint, std::string_view state) {
  char header[sizeof parent + sizeof fingerprint + 10];
  std::memcpy(header, &parent, sizeof parent);
  std::memcpy(header + sizeof parent, &fingerprint, sizeof fingerprint);
  std::size_t length = sizeof parent + sizeof fingerprint;
  for (std::uint64_t rest = state.size();; rest >>= 7) {
    header[length++] = static_cast<char>((rest & 0x7F) | (rest >= 0x80 ? 0x80 : 0));
    if (rest < 0x80) {
      break;
    }
  }
  if (length + state.size() > kBlockBytes) {
    throw std::length_error("a state of the search takes more than a block");
  }
  if (blocks_.empty() || used_.back() + length + state.size() > kBlockBytes) {
    if (file_ >= 0 && !blocks_.empty()) {
      spillLast();
    }
    blocks_.emplace_back().reserve(kBlockBytes);
    used_.push_back(0);
    ++inMemory_;
  }
  blocks_.back().append(header, length);
  blocks_.back().append(state);
  used_.back() = blocks_.back().size();
  ++count_;
}

void FrontierArena::seal() {
  if (file_ < 0 || blocks_.empty() || mapped_) {
    return;
  }
  spillLast();
  mappedBytes_ = (blocks_.size() - 1) * kBlockBytes + used_.back();
  void* mapped = ::mmap(nullptr, mappedBytes_, PROT_READ, MAP_SHARED, file_, 0);
  if (mapped == MAP_FAILED) {
    throw fileError("cannot map the frontier file");
  }
  mapped_ = static_cast<const char*>(mapped);
}

std::pair<FrontierEntry, std::size_t> FrontierArena::at(std::size_t position) const {
  const std::size_t block = position / kBlockBytes;
  const char* data = mapped_ ? mapped_ + block * kBlockBytes : blocks_[block].data();
  std::size_t offset = position % kBlockBytes;
  FrontierEntry entry;
  std::memcpy(&entry.parent, data + offset, sizeof entry.parent);
  offset += sizeof entry.parent;
  std::memcpy(&entry.fingerprint, data + offset, sizeof entry.fingerprint);
  offset += sizeof entry.fingerprint;
  std::uint64_t length = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<std::uint8_t>(data[offset++]);
    length |= std::uint64_t{byte & 0x7FU} << shift;
    if ((byte & 0x80U) == 0) {
      break;
    }
  }
  entry.state = std::string_view(data + offset, length);
  offset += length;
  const std::size_t blockStart = block * kBlockBytes;
  return {entry, offset == used_[block] ? blockStart + kBlockBytes : blockStart + offset};
}

}  // namespace explore
