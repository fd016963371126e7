/*
 * Frames a payload with a 32-byte header and swaps it in for the target as a unit; reading checks
 * the header against the bytes found before handing the payload back. Writer and reader share one
 * checksum function and the same fixed offsets, so a layout change must be made in both. Only an
 * absent file reads as nothing; each mismatch is thrown as corruption.
 */
#include "core/wal/atomic_file.h"

#include <algorithm>
#include <array>

#include "core/wal/error.h"
#include "core/wal/internal/crc32c.h"
#include "core/wal/internal/format.h"
#include "core/wal/internal/replace_file.h"

namespace core::wal {

namespace {

using namespace internal;

constexpr std::array<std::uint8_t, 8> kAtomicFileMagic = {'D', 'B', 'C', 'A', 'T', 'O', 'M', 'F'};
constexpr std::uint32_t kAtomicFileVersion = 1;
constexpr std::size_t kAtomicHeaderSize = 32;

// Covers header bytes 0 to 23, then the payload; the checksum's own field at 24 and the bytes from
// 28 on stay outside it.
std::uint32_t atomicFileChecksum(const std::uint8_t* header, const Bytes& payload) {
  return crc32cExtend(crc32cExtend(0, header, 24), payload.data(), payload.size());
}

}  // namespace

void writeAtomicFile(FileLayer& files, const std::string& path, const Bytes& bytes) {
  Bytes image(kAtomicHeaderSize + bytes.size(), 0);
  std::copy(kAtomicFileMagic.begin(), kAtomicFileMagic.end(), image.begin());
  putU32(image.data() + 8, kAtomicFileVersion);
  putU64(image.data() + 16, bytes.size());
  // Must follow the version and length, which the checksum covers.
  putU32(image.data() + 24, atomicFileChecksum(image.data(), bytes));
  std::copy(bytes.begin(), bytes.end(), image.begin() + kAtomicHeaderSize);
  writeThenRename(files, path + ".tmp", path, image);
  // Until the directory is synced, a crash may undo the rename.
  files.syncDirectory(parentDirectory(path));
}

std::optional<Bytes> readAtomicFile(FileLayer& files, const std::string& path) {
  if (!files.exists(path)) {
    return std::nullopt;
  }
  auto file = files.openFile(path, fmRead);
  Bytes image(file->size());
  image.resize(file->readAt(0, image));
  const auto corrupt = [&](const std::string& what) {
    return WalError(wekCorruption, what, path, 0);
  };
  if (image.size() < kAtomicHeaderSize ||
      !std::equal(kAtomicFileMagic.begin(), kAtomicFileMagic.end(), image.begin())) {
    throw corrupt("the file does not start with the atomic file magic");
  }
  // The checksum does not reach bytes 28 to 31, so damage there shows only here.
  if (getU32(image.data() + 28) != 0) {
    throw corrupt("the file's header has bytes set that this version leaves zero");
  }
  if (getU32(image.data() + 8) != kAtomicFileVersion) {
    throw corrupt("the file is of format version " + std::to_string(getU32(image.data() + 8)) +
                  ", this program reads version " + std::to_string(kAtomicFileVersion));
  }
  const auto length = getU64(image.data() + 16);
  // The size check above keeps the subtraction from wrapping. A 6-byte payload makes a 38-byte
  // file, and 38 - 32 = 6.
  if (length != image.size() - kAtomicHeaderSize) {
    throw corrupt("the file holds " + std::to_string(image.size() - kAtomicHeaderSize) +
                  " bytes after its header, which says " + std::to_string(length));
  }
  Bytes payload(image.begin() + kAtomicHeaderSize, image.end());
  if (getU32(image.data() + 24) != atomicFileChecksum(image.data(), payload)) {
    throw corrupt("the file's checksum does not match");
  }
  return payload;
}

}  // namespace core::wal
