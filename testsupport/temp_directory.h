// A directory made for one test or benchmark, removed with everything in it
// when the object goes. Header-only, so any test or benchmark can use it
// without linking test_support.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

// $TMPDIR, or /tmp when it is unset or empty.
inline std::string temporaryRoot() {
  const char* base = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read-only use
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

class TempDirectory {
 public:
  // Makes a new directory parent/prefix-XXXXXX (mkdtemp); throws
  // std::runtime_error naming the pattern when it cannot.
  explicit TempDirectory(const std::string& prefix, const std::string& parent = temporaryRoot())
      : path_(parent + "/" + prefix + "-XXXXXX") {
    if (::mkdtemp(path_.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed for " + path_);
    }
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
