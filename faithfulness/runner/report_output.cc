#include "faithfulness/runner/report_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>

namespace faithfulness {
namespace {

// A stream buffer over a descriptor that keeps the reason of its first
// failed write and drops everything after it.
class DescriptorBuffer final : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {
    // A descriptor that is not open at start must never be written: a file
    // that the program opens later could be given its number.
    if (::fcntl(fd_, F_GETFD) < 0) {
      error_ = errno;
    }
    resetBuffer();
  }
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
  ~DescriptorBuffer() override { sync(); }

  [[nodiscard]] int error() const { return error_; }

 protected:
  int overflow(int c) override {
    if (sync() != 0) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override {
    const char* next = pbase();
    const char* const end = pptr();
    while (error_ == 0 && next != end) {
      const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(end - next));
      if (written >= 0) {
        next += written;
      } else if (errno != EINTR) {
        error_ = errno;
      }
    }
    resetBuffer();
    return error_ == 0 ? 0 : -1;
  }

 private:
  void resetBuffer() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  int fd_;
  int error_ = 0;
  std::array<char, 4096> buffer_{};
};

struct ReportOutput {
  DescriptorBuffer buffer{STDOUT_FILENO};
  std::ostream stream{&buffer};
};

ReportOutput& reportOutput() {
  static ReportOutput output;
  return output;
}

}  // namespace

std::ostream& reportStream() {
  ReportOutput& output = reportOutput();
  if (output.buffer.error() != 0) {
    output.stream.setstate(std::ios::badbit);
  }
  return output.stream;
}

int reportWriteError() {
  ReportOutput& output = reportOutput();
  output.stream.flush();
  return output.buffer.error();
}

std::string reportLostMessage(int error) {
  return "Error: the report could not be written to standard output: " +
         std::generic_category().message(error);
}

}  // namespace faithfulness
