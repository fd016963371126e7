// A file layer that passes every operation to another one, for tests and
// benchmarks that change one operation of a real layer (a sync held at a
// gate, a sync that only sleeps): derive from ForwardingFile, override what
// changes, and have wrapFile make it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/wal/file_layer.h"

namespace core::wal::testing {

class ForwardingFile : public File {
 public:
  explicit ForwardingFile(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}

  std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return inner_->readAt(offset, out);
  }
  void writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    inner_->writeAt(offset, data);
  }
  std::uint64_t size() override { return inner_->size(); }
  void truncate(std::uint64_t size) override { inner_->truncate(size); }
  void sync() override { inner_->sync(); }
  void preallocate(std::uint64_t offset, std::uint64_t length) override {
    inner_->preallocate(offset, length);
  }
  [[nodiscard]] const std::string& path() const override { return inner_->path(); }

 protected:
  [[nodiscard]] File& inner() const { return *inner_; }

 private:
  std::unique_ptr<File> inner_;
};

class ForwardingFileLayer : public FileLayer {
 public:
  explicit ForwardingFileLayer(std::shared_ptr<FileLayer> inner) : inner_(std::move(inner)) {}

  std::unique_ptr<File> openFile(const std::string& path, FileMode mode) override {
    return wrapFile(inner_->openFile(path, mode));
  }
  bool exists(const std::string& path) override { return inner_->exists(path); }
  bool createDirectory(const std::string& path) override { return inner_->createDirectory(path); }
  void syncDirectory(const std::string& path) override { inner_->syncDirectory(path); }
  void rename(const std::string& from, const std::string& to) override { inner_->rename(from, to); }
  void remove(const std::string& path) override { inner_->remove(path); }
  std::vector<std::string> listDirectory(const std::string& path) override {
    return inner_->listDirectory(path);
  }

 protected:
  // The file that openFile returns for a file of the inner layer.
  virtual std::unique_ptr<File> wrapFile(std::unique_ptr<File> file) = 0;

 private:
  std::shared_ptr<FileLayer> inner_;
};

}  // namespace core::wal::testing
