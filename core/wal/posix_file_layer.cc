/*
 * Puts the log's file interfaces on top of POSIX calls and Linux's fallocate: one class works on
 * an open descriptor, the other on paths, and openFile of the second hands out the first. Failures
 * surface as exceptions from throwIoError carrying the call's name, the path and errno, except in
 * preallocate. Writing and durability are separate steps: writeAt and truncate need a later sync,
 * and a created, renamed or removed entry needs syncDirectory on the directory that holds it.
 * Every read and write passes its own offset, so no file position is shared between callers.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/common/internal/unique_fd.h"
#include "core/wal/error.h"
#include "core/wal/file_layer.h"

namespace core::wal {

namespace {

class PosixFile final : public File {
 public:
  PosixFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // Returns less than out.size() only when the file ends first. With 100 bytes in the file, offset
  // 90 and room for 20, the first pread gives 10, the second gives 0, and the result is 10.
  std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0) {
        // The signal came before any byte moved, so done still holds and the same range is asked
        // for again.
        if (errno == EINTR) {
          continue;
        }
        throwIoError("pread", path_, errno, offset + done);
      }
      if (n == 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // pwrite may accept only part of the data, so the loop goes on from done. If a later round
  // throws, the bytes before the reported offset have already been written.
  void writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd_.get(), data.data() + done, data.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        throwIoError("pwrite", path_, errno, offset + done);
      }
      done += static_cast<std::size_t>(n);
    }
  }

  std::uint64_t size() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
      throwIoError("fstat", path_, errno);
    }
    return static_cast<std::uint64_t>(st.st_size);
  }

  void truncate(std::uint64_t size) override {
    while (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) {
        throwIoError("ftruncate", path_, errno, size);
      }
    }
  }

  // Flushes the data and the metadata needed to read it back, such as a new length. Unlike the
  // loops above, every failure is thrown at once, EINTR included.
  void sync() override {
    if (::fdatasync(fd_.get()) != 0) {
      throwIoError("fdatasync", path_, errno);
    }
  }

  // Blocks allocated past the end (FALLOC_FL_KEEP_SIZE) hold no bytes of
  // the file: its length, what a reader sees, stays as it was. A file system
  // without fallocate, or one that is full, simply allocates at writeback.
  void preallocate(std::uint64_t offset, std::uint64_t length) override {
    // Only an interrupted call is repeated. Any other error ends the loop silently, so the caller
    // cannot tell whether space was reserved.
    while (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) != 0 &&
           errno == EINTR) {
    }
  }

  [[nodiscard]] const std::string& path() const override { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

class PosixFileLayer final : public FileLayer {
 public:
  // Only fmCreate makes a missing file, and it also empties an existing one; the other modes throw
  // when the path is absent.
  std::unique_ptr<File> openFile(const std::string& path, FileMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case fmRead:
        flags |= O_RDONLY;
        break;
      case fmReadWrite:
        flags |= O_RDWR;
        break;
      case fmCreate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
      throwIoError("open", path, errno);
    }
    return std::make_unique<PosixFile>(UniqueFd(fd), path);
  }

  bool exists(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      return true;
    }
    // Only ENOENT means the file is absent. An error such as EACCES leaves the question open, so
    // it must not be turned into false.
    if (errno != ENOENT) {
      throwIoError("stat", path, errno);
    }
    return false;
  }

  bool createDirectory(const std::string& path) override {
    if (::mkdir(path.c_str(), 0755) == 0) {
      return true;
    }
    if (errno == EEXIST) {
      return false;
    }
    throwIoError("mkdir", path, errno);
  }

  // An fsync of the directory itself makes its entries durable; syncing a file does not promise
  // that its name survives a crash.
  void syncDirectory(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      throwIoError("open", path, errno);
    }
    if (::fsync(fd.get()) != 0) {
      throwIoError("fsync", path, errno);
    }
  }

  void rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      throwIoError("rename", from + " -> " + to, errno);
    }
  }

  void remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) {
      throwIoError("unlink", path, errno);
    }
  }

  std::vector<std::string> listDirectory(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      throwIoError("opendir", path, errno);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be zero beforehand.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    // Saved first because closedir may overwrite errno, and the directory must be closed before
    // the throw.
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
      throwIoError("readdir", path, readError);
    }
    // readdir promises no order, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

std::shared_ptr<FileLayer> posixFileLayer() {
  static const std::shared_ptr<FileLayer> layer = std::make_shared<PosixFileLayer>();
  return layer;
}

// Works on the text alone: "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".", so the result
// can be opened as a directory.
std::string parentDirectory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

std::string joinPath(const std::string& directory, const std::string& name) {
  // An empty directory gives the bare name, which stays relative; adding a slash would point it at
  // the root.
  if (directory.empty() || directory.back() == '/') {
    return directory + name;
  }
  return directory + "/" + name;
}

}  // namespace core::wal
