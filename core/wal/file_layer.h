// The file layer: every file operation of the write-ahead log goes through
// this small interface, so that a test can run the real log over a layer that
// records what is synced and builds the disk image of a crash.
//
// Paths are plain strings joined with '/'. Errors are WalError of kind wekIo
// (wekNoSpace for ENOSPC) naming the file, the offset and errno.
//
// Durability contract, which the log relies on and MemoryFileLayer models:
// - File::sync makes the file's bytes and length durable (fdatasync), not its
//   name: a file created, renamed or removed is durable in its directory only
//   after syncDirectory of that directory.
// - A write not yet covered by a sync may be lost whole, in part (at a
//   512-byte sector boundary), or survive, independently of other writes.
// - A failed sync may have dropped the unsynced bytes: they are lost and
//   another sync does not bring them back.
//
// Thread safety: a FileLayer may be used from several threads at once; one
// File is used by one thread at a time, except that sync may run on one
// thread while writeAt runs on another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace core::wal {

enum FileMode : std::uint8_t {
  fmRead,       // an existing file, for reading
  fmReadWrite,  // an existing file, for reading and writing
  fmCreate,     // created if absent and emptied, for reading and writing
};

class File {
 public:
  virtual ~File() = default;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to out.size() bytes at offset; returns how many, fewer only at
  // the end of the file.
  virtual std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // Writes all of data at offset, extending the file as needed. On ENOSPC a
  // part of data may have been written before the error.
  virtual void writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  virtual std::uint64_t size() = 0;
  virtual void truncate(std::uint64_t size) = 0;
  // Makes the bytes written so far and the length durable.
  virtual void sync() = 0;
  // Allocates room for the bytes [offset, offset + length) where the file
  // system can, without changing the file's length or its bytes: a hint,
  // which reports no failure, so that a sync of later writes there carries no
  // block allocation. By default it does nothing.
  virtual void preallocate(std::uint64_t offset, std::uint64_t length) {
    static_cast<void>(offset);
    static_cast<void>(length);
  }
  [[nodiscard]] virtual const std::string& path() const = 0;

  // Writes data at the end of the file.
  void append(std::span<const std::uint8_t> data) { writeAt(size(), data); }
};

class FileLayer {
 public:
  virtual ~FileLayer() = default;
  FileLayer() = default;
  FileLayer(const FileLayer&) = delete;
  FileLayer& operator=(const FileLayer&) = delete;

  virtual std::unique_ptr<File> openFile(const std::string& path, FileMode mode) = 0;
  // True iff path names a file or a directory.
  virtual bool exists(const std::string& path) = 0;
  // Creates a directory; returns false when it exists already. Its name is
  // durable only after syncDirectory of its parent.
  virtual bool createDirectory(const std::string& path) = 0;
  virtual void syncDirectory(const std::string& path) = 0;
  // Replaces `to` atomically, if it exists.
  virtual void rename(const std::string& from, const std::string& to) = 0;
  virtual void remove(const std::string& path) = 0;
  // The names in a directory (not "." or ".."), sorted.
  virtual std::vector<std::string> listDirectory(const std::string& path) = 0;
};

// The layer over the operating system's files (pread, pwrite, fdatasync,
// fsync of a directory). One object serves every caller.
std::shared_ptr<FileLayer> posixFileLayer();

// The directory that holds path ("." for a name without one).
std::string parentDirectory(const std::string& path);

// directory + "/" + name.
std::string joinPath(const std::string& directory, const std::string& name);

}  // namespace core::wal
