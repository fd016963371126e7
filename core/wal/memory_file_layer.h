// An in-memory file layer that knows, for every file and every directory
// entry, what is durable and what is not, and builds the disk image of a
// crash from it. Tests run the real log over it to crash it at any point;
// no real I/O happens, so an image costs a copy of the bytes.
//
// The model (FileLayer's durability contract made exact):
// - Each file has its durable bytes and the list of its writes and
//   truncations not yet covered by a sync, in the order they happened.
//   File::sync makes them durable.
// - Each directory has its durable entries and the creations, renames and
//   removals not yet covered by syncDirectory, in one list over all
//   directories. A crash keeps a prefix of that list (the kernel orders its
//   metadata journal), never an operation without the ones before it.
// - A crash image keeps the durable state and, as the CrashChoice says, any
//   subset of the pending writes, each lost, kept, or torn: only its first k
//   512-byte sectors (of the file's sector grid) kept. The plain crashImage()
//   loses everything pending.
// - A failed sync (injected) drops the file's pending writes from what can
//   become durable: they stay readable but a crash loses them, and a later
//   sync does not save them, as on Linux after an fsync error.
//
// Recording: after startRecording(), every operation that changes the disk
// is kept in a journal, and replay(k) rebuilds the layer as it stood after
// the first k of them (pending writes included), so a test can crash a
// workload after each of its operations.
//
// Thread safety: every operation locks the layer's one mutex; files opened
// from it share that lock. Images and clones are independent layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/bytes.h"
#include "core/wal/file_layer.h"

namespace core::wal {

inline constexpr std::uint64_t kSectorSize = 512;

// A write or truncation of a file that no sync covers yet.
struct PendingWrite {
  std::string path;  // a name of the file when the write happened
  bool truncation = false;
  std::uint64_t offset = 0;   // of a write; the new length of a truncation
  std::uint64_t size = 0;     // bytes written (0 for a truncation)
  std::uint32_t sectors = 1;  // sectors the write touches (1 for a truncation)

  bool operator==(const PendingWrite&) const = default;
};

// Marks a pending write kept whole in CrashChoice::writesKept; 0 loses it,
// and k in between keeps its first k sectors.
inline constexpr std::uint32_t kWriteKept = ~std::uint32_t{0};
inline constexpr std::uint32_t kWriteLost = 0;

struct CrashChoice {
  // One entry per pending write, in the order of pendingWrites(); missing
  // entries count as lost.
  std::vector<std::uint32_t> writesKept;
  // How many of the pending directory operations survive (a prefix).
  std::size_t directoryOpsKept = 0;
};

class MemoryFileLayer final : public FileLayer {
 public:
  // An empty disk with the root directory "/" (relative paths start there).
  MemoryFileLayer();
  ~MemoryFileLayer() override;

  std::unique_ptr<File> openFile(const std::string& path, FileMode mode) override;
  bool exists(const std::string& path) override;
  bool createDirectory(const std::string& path) override;
  void syncDirectory(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  std::vector<std::string> listDirectory(const std::string& path) override;

  // A new layer with exactly this state, pending writes included (the
  // journal and injected faults are left out).
  [[nodiscard]] std::shared_ptr<MemoryFileLayer> clone() const;
  // The disk after a crash now that lost everything not durable.
  [[nodiscard]] std::shared_ptr<MemoryFileLayer> crashImage() const;
  // The disk after a crash now that kept what choice says; in the image
  // everything is durable.
  [[nodiscard]] std::shared_ptr<MemoryFileLayer> crashImage(const CrashChoice& choice) const;
  [[nodiscard]] std::vector<PendingWrite> pendingWrites() const;
  [[nodiscard]] std::size_t pendingDirectoryOps() const;

  // Starts the journal from the state now (an earlier journal is dropped).
  void startRecording();
  [[nodiscard]] std::size_t recordedOperations() const;
  // The layer as it stood after the first count operations of the journal.
  [[nodiscard]] std::shared_ptr<MemoryFileLayer> replay(std::size_t count) const;

  // The sync after `successfulFirst` more successful file syncs fails once
  // with errorNumber (EIO, say), dropping that file's pending writes.
  void failSync(int errorNumber, std::size_t successfulFirst = 0);
  // Bytes that all files together may hold; a write past it writes what fits
  // and fails with ENOSPC. Nothing means no limit.
  void setSpaceLimit(std::optional<std::uint64_t> totalBytes);
  [[nodiscard]] std::uint64_t fileSyncCount() const;

  // The bytes a file holds now (durable or not); nothing if it is absent.
  [[nodiscard]] std::optional<Bytes> contents(const std::string& path) const;
  // Replaces bytes of an existing file, durably and at once, as damage on
  // the medium would (for tests that flip bits).
  void damage(const std::string& path, std::uint64_t offset, const Bytes& bytes);

  struct State;

 private:
  explicit MemoryFileLayer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace core::wal
