/*
 * Simulates a disk in memory that can lose unsynced changes. Every inode has a visible state,
 * which reads use, and a durable state, which syncs update; changes in between wait in two queues,
 * one for files and one for directories. The operations of MemoryFile and MemoryFileLayer take the
 * one mutex in State, change the Disk through State's static functions and then record the same
 * change in the journal. From this, crashImage builds the disk after a crash with a chosen part of
 * the queues kept, and replay rebuilds the disk after the first operations of the journal. A sync
 * error and a space limit can be set to test failures.
 */
#include "core/wal/memory_file_layer.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/wal/error.h"

namespace core::wal {

// The disk's records, in a named namespace because State, which the header
// declares, holds them.
namespace memory_disk {

// New inodes are numbered from 1, so 0 can also mean "no new inode" in a recorded directory
// change.
constexpr std::uint64_t kRootInode = 0;

// Files use data and durable, directories use entries and durableEntries. The first of each pair
// is what reads see now, the second what a crash starts from.
struct Inode {
  bool directory = false;
  Bytes data{};
  Bytes durable{};
  std::map<std::string, std::uint64_t> entries{};
  std::map<std::string, std::uint64_t> durableEntries{};
};

// A write or truncation that no sync has settled yet. The path is the one the file was opened
// under and is only reported by pendingWrites; the inode decides where the bytes go.
struct PendingFileOp {
  std::uint64_t inode = 0;
  std::string path{};
  bool truncation = false;
  std::uint64_t offset = 0;  // the new length of a truncation
  Bytes bytes{};
};

// One directory change: entries set (inode) or erased (nothing), applied
// together; a rename is one change of two entries.
struct DirectoryOp {
  struct Change {
    std::uint64_t directory;
    std::string name;
    std::optional<std::uint64_t> inode;
  };
  std::vector<Change> changes;
};

// Used for the visible entries when a change is made, for the durable ones when a directory is
// synced, and for a crash image. Erasing a name that is not there does nothing.
void applyChanges(std::map<std::uint64_t, Inode>& inodes, const DirectoryOp& op, bool toDurable) {
  for (const auto& change : op.changes) {
    auto& entries = toDurable ? inodes.at(change.directory).durableEntries
                              : inodes.at(change.directory).entries;
    if (change.inode) {
      entries[change.name] = *change.inode;
    } else {
      entries.erase(change.name);
    }
  }
}

// byteCount lets a crash apply only the front of a write. A truncation ignores it, and one to a
// larger size fills the file with zeros.
void applyFileOp(Bytes& data, const PendingFileOp& op, std::size_t byteCount) {
  if (op.truncation) {
    data.resize(op.offset);
    return;
  }
  // Without this return, a write of no bytes past the end would still lengthen the file to its
  // offset.
  if (byteCount == 0) {
    return;
  }
  const auto end = op.offset + byteCount;
  // A write past the end leaves zeros in the gap: 10 bytes at offset 200 in a file of 100 give 210
  // bytes, with 100 to 199 zero.
  if (data.size() < end) {
    data.resize(end);
  }
  std::copy_n(op.bytes.begin(), byteCount, data.begin() + static_cast<std::ptrdiff_t>(op.offset));
}

std::uint32_t sectorsOf(const PendingFileOp& op) {
  // A truncation is kept or lost as a whole, so it counts as one. For an empty write at offset 0
  // the subtraction below would wrap around.
  if (op.truncation || op.bytes.empty()) {
    return 1;
  }
  const auto first = op.offset / kSectorSize;
  const auto last = (op.offset + op.bytes.size() - 1) / kSectorSize;
  // Counts the sectors touched, not the length: a write one sector long that starts in the middle
  // of a sector touches two.
  return static_cast<std::uint32_t>(last - first + 1);
}

// How many bytes of op survive when its first `kept` sectors do.
std::size_t bytesKept(const PendingFileOp& op, std::uint32_t kept) {
  if (kept == kWriteKept || op.truncation) {
    return op.bytes.size();
  }
  // The file offset where the kept sectors end, counted from the start of the sector holding
  // op.offset. A write starting in mid-sector with kept = 1 therefore keeps only the bytes up to
  // the next sector boundary. kept must be at least 1, or the limit could fall below the offset;
  // crash filters out kWriteLost before it calls this.
  const auto limit = (op.offset / kSectorSize + kept) * kSectorSize;
  return static_cast<std::size_t>(std::min<std::uint64_t>(op.offset + op.bytes.size(), limit) -
                                  op.offset);
}

// Drops empty parts and ".", so "/a//b/./" gives a and b, and "" or "/" gives nothing, which
// lookup takes as the root. ".." gets no special treatment and is looked up as a name.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

}  // namespace memory_disk

using namespace memory_disk;

// The disk: inodes, what is pending, the journal and the faults.
struct MemoryFileLayer::State {
  // Holds everything by value, inodes referring to each other by number, so copying a Disk gives
  // an independent one. Both queues are in the order the operations were made.
  struct Disk {
    std::map<std::uint64_t, Inode> inodes{{kRootInode, Inode{.directory = true}}};
    std::uint64_t nextInode = 1;
    std::vector<PendingFileOp> pendingFiles;
    std::vector<DirectoryOp> pendingDirectories;
  };

  // An operation of the journal, replayed through the same functions.
  struct Recorded {
    enum Kind : std::uint8_t { rWrite, rTruncate, rSync, rFailedSync, rDirectory, rSyncDirectory };
    Kind kind;
    PendingFileOp file{};
    DirectoryOp directory{};
    // The file synced, the directory synced, or, for rDirectory, the inode created, with 0 for a
    // rename or removal.
    std::uint64_t inode = 0;
  };

  mutable std::mutex mutex;
  Disk disk;
  bool recording = false;
  Disk journalStart;
  std::vector<Recorded> journal;
  // Fails one sync and is then cleared; syncsBeforeError counts the syncs that succeed before it,
  // over all files.
  std::optional<int> syncError;
  std::size_t syncsBeforeError = 0;
  std::optional<std::uint64_t> spaceLimit;
  std::uint64_t fileSyncs = 0;

  // Call with the mutex held and in the order the changes reach the disk, or a replay would go
  // through states that never existed.
  void record(Recorded op) {
    if (recording) {
      journal.push_back(std::move(op));
    }
  }

  // Serves truncations too. The change is visible to reads at once and stays in the queue until
  // its file is synced.
  static void write(Disk& d, const PendingFileOp& op) {
    applyFileOp(d.inodes.at(op.inode).data, op, op.bytes.size());
    d.pendingFiles.push_back(op);
  }
  static void sync(Disk& d, std::uint64_t inode, bool failed) {
    // A failed sync drops the writes without making them durable; they stay
    // readable in data, as in a page cache, but no later sync saves them.
    auto& node = d.inodes.at(inode);
    // Goes through the queue in order, so where two writes overlap the later one wins in durable
    // as it did in data.
    for (const auto& op : d.pendingFiles) {
      if (op.inode == inode && !failed) {
        applyFileOp(node.durable, op, op.bytes.size());
      }
    }
    std::erase_if(d.pendingFiles, [&](const PendingFileOp& op) { return op.inode == inode; });
  }
  static void changeDirectory(Disk& d, const DirectoryOp& op) {
    applyChanges(d.inodes, op, false);
    d.pendingDirectories.push_back(op);
  }
  // A change that touches the directory becomes durable whole. For a rename between two
  // directories, syncing either one settles both names, so the file can't end up under both or
  // neither.
  static void syncDirectory(Disk& d, std::uint64_t directory) {
    std::vector<DirectoryOp> still;
    for (auto& op : d.pendingDirectories) {
      const bool touches = std::any_of(op.changes.begin(), op.changes.end(),
                                       [&](const auto& c) { return c.directory == directory; });
      if (touches) {
        applyChanges(d.inodes, op, true);
      } else {
        still.push_back(std::move(op));
      }
    }
    d.pendingDirectories = std::move(still);
  }
  static void apply(Disk& d, const Recorded& op) {
    switch (op.kind) {
      case Recorded::rWrite:
      case Recorded::rTruncate:
        write(d, op.file);
        break;
      case Recorded::rSync:
      case Recorded::rFailedSync:
        sync(d, op.inode, op.kind == Recorded::rFailedSync);
        break;
      case Recorded::rDirectory:
        // Creates the inode under its recorded number, because later operations of the journal
        // refer to it by that number.
        if (op.inode != 0) {
          d.inodes[op.inode] = Inode{.directory = op.file.truncation};
          // Keeps a file created later on the replayed disk from getting a number already taken.
          d.nextInode = std::max(d.nextInode, op.inode + 1);
        }
        changeDirectory(d, op.directory);
        break;
      case Recorded::rSyncDirectory:
        syncDirectory(d, op.inode);
        break;
    }
  }

  // The inode a path names, or nothing.
  [[nodiscard]] std::optional<std::uint64_t> lookup(const std::string& path) const {
    std::uint64_t at = kRootInode;
    for (const auto& part : splitPath(path)) {
      const auto& node = disk.inodes.at(at);
      const auto found = node.entries.find(part);
      // A file has no entries, so a path that goes on below a file gives nothing, just like a
      // missing name.
      if (!node.directory || found == node.entries.end()) {
        return std::nullopt;
      }
      at = found->second;
    }
    return at;
  }

  // The directory inode that holds path and the last name in it.
  std::pair<std::uint64_t, std::string> parentOf(const std::string& path) const {
    auto parts = splitPath(path);
    // The root has no parent and no name, so it can't be created, renamed or removed.
    if (parts.empty()) {
      throwIoError("lookup", path, EINVAL);
    }
    const auto name = parts.back();
    parts.pop_back();
    std::string parent;
    for (const auto& part : parts) {
      parent += "/" + part;
    }
    // For a path of one part the parent is the empty string, which lookup resolves to the root.
    const auto directory = lookup(parent);
    if (!directory || !disk.inodes.at(*directory).directory) {
      throwIoError("lookup", path, ENOENT);
    }
    return {*directory, name};
  }

  // Sums the visible sizes, so a write counts before it is synced and a truncation gives its room
  // back at once.
  std::uint64_t usedBytes() const {
    std::uint64_t used = 0;
    for (const auto& [id, node] : disk.inodes) {
      used += node.data.size();
    }
    return used;
  }

  // Starts from the durable state, adds the chosen pending writes and then the first pending
  // directory changes, and leaves from untouched.
  static Disk crash(const Disk& from, const CrashChoice& choice) {
    Disk image;
    image.nextInode = from.nextInode;
    auto inodes = from.inodes;
    for (auto& [id, node] : inodes) {
      node.data = node.durable;
      node.entries = node.durableEntries;
    }
    for (std::size_t k = 0; k < from.pendingFiles.size(); ++k) {
      // Writes beyond the end of writesKept are lost. Each is chosen on its own, so a later write
      // can survive an earlier one that did not, as when a kernel writes pages back in any order.
      const auto kept = k < choice.writesKept.size() ? choice.writesKept[k] : kWriteLost;
      if (kept != kWriteLost) {
        const auto& op = from.pendingFiles[k];
        applyFileOp(inodes.at(op.inode).data, op, bytesKept(op, kept));
      }
    }
    // Directory changes, unlike writes, survive only as a run from the oldest: of three pending, a
    // choice of 2 keeps the first two, and 5 keeps all three.
    const auto dirOps = std::min(choice.directoryOpsKept, from.pendingDirectories.size());
    for (std::size_t k = 0; k < dirOps; ++k) {
      applyChanges(inodes, from.pendingDirectories[k], false);
    }
    // Only what the surviving entries reach is on the disk.
    std::vector<std::uint64_t> todo{kRootInode};
    // A new Disk already holds an empty root. If it stayed, the check below would take the root
    // for visited and the image would be empty.
    image.inodes.clear();
    while (!todo.empty()) {
      const auto id = todo.back();
      todo.pop_back();
      // Two names may lead to one inode; it is copied once.
      if (image.inodes.contains(id)) {
        continue;
      }
      auto node = inodes.at(id);
      // After the crash, what survived is what the disk holds, so both states agree and the image
      // starts with empty queues.
      node.durable = node.data;
      node.durableEntries = node.entries;
      for (const auto& [name, child] : node.entries) {
        todo.push_back(child);
      }
      image.inodes.emplace(id, std::move(node));
    }
    return image;
  }
};

namespace {

// An open file, tied to its inode and not to its name: it goes on working after a rename or
// removal, because those change only directory entries. It shares State, so it may outlive the
// layer that opened it.
class MemoryFile final : public File {
 public:
  MemoryFile(std::shared_ptr<MemoryFileLayer::State> state, std::uint64_t inode, std::string path,
             bool writable)
      : state_(std::move(state)), inode_(inode), path_(std::move(path)), writable_(writable) {}

  // Reads the visible data, synced or not. It returns fewer bytes than asked for at the end: 4
  // bytes at offset 8 of a 10-byte file give 2.
  std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::lock_guard lock(state_->mutex);
    const auto& data = state_->disk.inodes.at(inode_).data;
    if (offset >= data.size()) {
      return 0;
    }
    const auto n = std::min<std::size_t>(out.size(), data.size() - offset);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }

  // When the space limit is passed, the part that fits is stored first and ENOSPC thrown after, so
  // a caller that wants the old contents back must cut the file itself.
  void writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::lock_guard lock(state_->mutex);
    checkWritable();
    PendingFileOp op{
        .inode = inode_, .path = path_, .offset = offset, .bytes = Bytes(data.begin(), data.end())};
    bool full = false;
    if (state_->spaceLimit) {
      const auto current = state_->disk.inodes.at(inode_).data.size();
      const auto growth = offset + data.size() > current ? offset + data.size() - current : 0;
      const auto used = state_->usedBytes();
      if (used + growth > *state_->spaceLimit) {
        const auto room = *state_->spaceLimit > used ? *state_->spaceLimit - used : 0;
        // The offset in the file where the write has to stop. With a single file of 100 bytes, a
        // limit of 130 and 50 bytes written at 90, growth is 40 and room 30, so fits is 140 - 40 +
        // 30 = 130 and 40 bytes are kept.
        const auto fits = offset + data.size() - growth + room;
        op.bytes.resize(fits > offset ? std::min<std::size_t>(data.size(), fits - offset) : 0);
        full = true;
      }
    }
    if (!op.bytes.empty()) {
      State::write(state_->disk, op);
      // Records the bytes already shortened, so a replay gives the same file without knowing the
      // limit.
      state_->record({.kind = State::Recorded::rWrite, .file = op});
    }
    if (full) {
      throwIoError("pwrite", path_, ENOSPC, offset + op.bytes.size());
    }
  }

  std::uint64_t size() override {
    std::lock_guard lock(state_->mutex);
    return state_->disk.inodes.at(inode_).data.size();
  }

  // Waits for a sync like a write, so a crash may bring the cut bytes back. The space limit is not
  // checked here.
  void truncate(std::uint64_t size) override {
    std::lock_guard lock(state_->mutex);
    checkWritable();
    const PendingFileOp op{.inode = inode_, .path = path_, .truncation = true, .offset = size};
    State::write(state_->disk, op);
    state_->record({.kind = State::Recorded::rTruncate, .file = op});
  }

  void sync() override {
    std::lock_guard lock(state_->mutex);
    bool failed = false;
    if (state_->syncError) {
      if (state_->syncsBeforeError == 0) {
        failed = true;
      } else {
        --state_->syncsBeforeError;
      }
    }
    // Runs for a failing sync too, since that has to drop the file's pending writes before the
    // error is thrown.
    State::sync(state_->disk, inode_, failed);
    state_->record(
        {.kind = failed ? State::Recorded::rFailedSync : State::Recorded::rSync, .inode = inode_});
    if (failed) {
      const int error = *state_->syncError;
      // The next sync succeeds again although the dropped writes are not durable; code that just
      // retries after an error is caught by this.
      state_->syncError.reset();
      throwIoError("fdatasync", path_, error);
    }
    ++state_->fileSyncs;
  }

  [[nodiscard]] const std::string& path() const override { return path_; }

 private:
  using State = MemoryFileLayer::State;

  void checkWritable() const {
    if (!writable_) {
      throwIoError("pwrite", path_, EBADF);
    }
  }

  std::shared_ptr<State> state_;
  std::uint64_t inode_;
  std::string path_;
  bool writable_;
};

}  // namespace

MemoryFileLayer::MemoryFileLayer() : state_(std::make_shared<State>()) {}
// Wraps a State already filled in by clone, crashImage or replay.
MemoryFileLayer::MemoryFileLayer(std::shared_ptr<State> state) : state_(std::move(state)) {}
MemoryFileLayer::~MemoryFileLayer() = default;

std::unique_ptr<File> MemoryFileLayer::openFile(const std::string& path, FileMode mode) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  auto inode = s.lookup(path);
  if (inode && s.disk.inodes.at(*inode).directory) {
    throwIoError("open", path, EISDIR);
  }
  if (!inode) {
    if (mode != fmCreate) {
      throwIoError("open", path, ENOENT);
    }
    // Throws when the parent is missing, before an inode is made, so a failed open changes
    // nothing.
    const auto [directory, name] = s.parentOf(path);
    const auto id = s.disk.nextInode++;
    s.disk.inodes[id] = Inode{};
    const DirectoryOp op{{{directory, name, id}}};
    // The new name is pending until its directory is synced. Syncing only the file leaves bytes
    // that no surviving entry reaches after a crash.
    State::changeDirectory(s.disk, op);
    s.record({.kind = State::Recorded::rDirectory, .directory = op, .inode = id});
    inode = id;
  } else if (mode == fmCreate && !s.disk.inodes.at(*inode).data.empty()) {
    // Emptying an existing file is a pending truncation, so its old contents can come back in a
    // crash. A file already empty adds nothing to the queue.
    const PendingFileOp op{.inode = *inode, .path = path, .truncation = true, .offset = 0};
    State::write(s.disk, op);
    s.record({.kind = State::Recorded::rTruncate, .file = op});
  }
  return std::make_unique<MemoryFile>(state_, *inode, path, mode != fmRead);
}

bool MemoryFileLayer::exists(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  return state_->lookup(path).has_value();
}

bool MemoryFileLayer::createDirectory(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  // Returns false for any existing path, a file as well as a directory.
  if (s.lookup(path)) {
    return false;
  }
  const auto [directory, name] = s.parentOf(path);
  const auto id = s.disk.nextInode++;
  s.disk.inodes[id] = Inode{.directory = true};
  const DirectoryOp op{{{directory, name, id}}};
  State::changeDirectory(s.disk, op);
  PendingFileOp marker;
  marker.truncation = true;  // marks the new inode a directory on replay
  s.record({.kind = State::Recorded::rDirectory, .file = marker, .directory = op, .inode = id});
  return true;
}

// Settles names only: the contents of the files in the directory need their own sync. Neither
// failSync nor fileSyncCount takes these syncs into account.
void MemoryFileLayer::syncDirectory(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  const auto directory = state_->lookup(path);
  if (!directory || !state_->disk.inodes.at(*directory).directory) {
    throwIoError("fsync", path, ENOTDIR);
  }
  State::syncDirectory(state_->disk, *directory);
  state_->record({.kind = State::Recorded::rSyncDirectory, .inode = *directory});
}

void MemoryFileLayer::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  const auto inode = s.lookup(from);
  if (!inode) {
    throwIoError("rename", from, ENOENT);
  }
  const auto [fromDirectory, fromName] = s.parentOf(from);
  const auto [toDirectory, toName] = s.parentOf(to);
  // One change with two entries, so a crash keeps both or loses both. Setting the target replaces
  // whatever entry had that name.
  const DirectoryOp op{{{toDirectory, toName, *inode}, {fromDirectory, fromName, std::nullopt}}};
  State::changeDirectory(s.disk, op);
  s.record({.kind = State::Recorded::rDirectory, .directory = op});
}

void MemoryFileLayer::remove(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (!s.lookup(path)) {
    throwIoError("unlink", path, ENOENT);
  }
  const auto [directory, name] = s.parentOf(path);
  // Only the entry goes; the inode stays in the map, so files already open can still be read and
  // written.
  const DirectoryOp op{{{directory, name, std::nullopt}}};
  State::changeDirectory(s.disk, op);
  s.record({.kind = State::Recorded::rDirectory, .directory = op});
}

std::vector<std::string> MemoryFileLayer::listDirectory(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  const auto directory = state_->lookup(path);
  if (!directory || !state_->disk.inodes.at(*directory).directory) {
    throwIoError("opendir", path, ENOENT);
  }
  std::vector<std::string> names;
  // The map is ordered, so names come out sorted, with subdirectories among them.
  for (const auto& [name, id] : state_->disk.inodes.at(*directory).entries) {
    names.push_back(name);
  }
  return names;
}

std::shared_ptr<MemoryFileLayer> MemoryFileLayer::clone() const {
  std::lock_guard lock(state_->mutex);
  auto copy = std::make_shared<State>();
  // Copies the disk with its pending changes. The journal, the sync error, the space limit and the
  // sync count start fresh in the copy.
  copy->disk = state_->disk;
  return std::shared_ptr<MemoryFileLayer>(new MemoryFileLayer(std::move(copy)));
}

std::shared_ptr<MemoryFileLayer> MemoryFileLayer::crashImage() const { return crashImage({}); }

// Works on a copy, so one running disk can yield many different crashes.
std::shared_ptr<MemoryFileLayer> MemoryFileLayer::crashImage(const CrashChoice& choice) const {
  std::lock_guard lock(state_->mutex);
  auto image = std::make_shared<State>();
  image->disk = State::crash(state_->disk, choice);
  return std::shared_ptr<MemoryFileLayer>(new MemoryFileLayer(std::move(image)));
}

std::vector<PendingWrite> MemoryFileLayer::pendingWrites() const {
  std::lock_guard lock(state_->mutex);
  std::vector<PendingWrite> writes;
  // The position in this list is the index to use in CrashChoice::writesKept, as long as no
  // operation comes between the two calls.
  for (const auto& op : state_->disk.pendingFiles) {
    writes.push_back({.path = op.path,
                      .truncation = op.truncation,
                      .offset = op.offset,
                      .size = op.bytes.size(),
                      .sectors = sectorsOf(op)});
  }
  return writes;
}

std::size_t MemoryFileLayer::pendingDirectoryOps() const {
  std::lock_guard lock(state_->mutex);
  return state_->disk.pendingDirectories.size();
}

void MemoryFileLayer::startRecording() {
  std::lock_guard lock(state_->mutex);
  state_->recording = true;
  // Includes changes already pending, so a crash of a replayed disk can still lose them. Starting
  // again discards the earlier journal.
  state_->journalStart = state_->disk;
  state_->journal.clear();
}

std::size_t MemoryFileLayer::recordedOperations() const {
  std::lock_guard lock(state_->mutex);
  return state_->journal.size();
}

// Gives the disk as it was after the first count operations: 0 gives the start, and a count past
// the end gives all of them. Taking crashImage of each result tests a crash at every step.
std::shared_ptr<MemoryFileLayer> MemoryFileLayer::replay(std::size_t count) const {
  std::lock_guard lock(state_->mutex);
  auto copy = std::make_shared<State>();
  copy->disk = state_->journalStart;
  const auto n = std::min(count, state_->journal.size());
  for (std::size_t k = 0; k < n; ++k) {
    State::apply(copy->disk, state_->journal[k]);
  }
  return std::shared_ptr<MemoryFileLayer>(new MemoryFileLayer(std::move(copy)));
}

void MemoryFileLayer::failSync(int errorNumber, std::size_t successfulFirst) {
  std::lock_guard lock(state_->mutex);
  // Replaces an error set before. With successfulFirst = 2, two syncs succeed and the third
  // throws.
  state_->syncError = errorNumber;
  state_->syncsBeforeError = successfulFirst;
}

// An empty value lifts the limit. A limit below what is already used removes no data.
void MemoryFileLayer::setSpaceLimit(std::optional<std::uint64_t> totalBytes) {
  std::lock_guard lock(state_->mutex);
  state_->spaceLimit = totalBytes;
}

std::uint64_t MemoryFileLayer::fileSyncCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->fileSyncs;
}

std::optional<Bytes> MemoryFileLayer::contents(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  const auto inode = state_->lookup(path);
  if (!inode || state_->disk.inodes.at(*inode).directory) {
    return std::nullopt;
  }
  // The visible bytes, including those not yet synced.
  return state_->disk.inodes.at(*inode).data;
}

void MemoryFileLayer::damage(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
  std::lock_guard lock(state_->mutex);
  const auto inode = state_->lookup(path);
  if (!inode) {
    throwIoError("open", path, ENOENT);
  }
  auto& node = state_->disk.inodes.at(*inode);
  // Not queued or recorded: both states change at once, so the damage survives every crash but
  // does not appear in a replay. A pending write over the same bytes still replaces it in durable
  // when synced.
  const PendingFileOp op{.inode = *inode, .offset = offset, .bytes = bytes};
  applyFileOp(node.data, op, bytes.size());
  applyFileOp(node.durable, op, bytes.size());
}

}  // namespace core::wal
