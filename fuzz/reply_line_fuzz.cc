// The participant's reply-line reader on arbitrary bytes sent through a
// socket pair, the sending end closed after the last byte. Some inputs put
// a filler of about kMaxReplyBytes bytes before their bytes, so that replies
// at the length cut are reached too.
//
// Properties: the reply is the bytes before the first line end (CR or LF)
// when that comes within kMaxReplyBytes; else the first kMaxReplyBytes bytes
// when there are that many; else (closed first) empty. Nothing after the
// line end or after the cut is taken from the socket. The verdict is "OK"
// with the blanks " \t\n\v\f\r" trimmed from both ends.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/common/internal/unique_fd.h"
#include "core/disttxn/internal/reply_line.h"
#include "fuzz/property.h"

// The checks' own loops over megabyte replies need no coverage feedback,
// which would make each such run many times slower.
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))

namespace {

using core::disttxn::kMaxReplyBytes;

// Streams up to this size fit the socket buffer and are written before the
// read; longer ones are written by a thread while the reader runs.
constexpr std::size_t kInlineWriteBytes = 32768;

// The first input byte is a choice; the rest are sent as they are. When the
// low byte of a hash of the whole input is 0xA7 (one input in 256; nearly
// any change to it leaves the mode again, so such runs stay rare: each moves
// a megabyte), a filler comes first, of blanks or letters, ending 3 or 1
// bytes before the length cut or 1 or 3 bytes after it.
std::string streamFromInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return {};
  }
  std::uint32_t hash = 0;
  for (std::size_t i = 0; i < size; ++i) {
    hash = hash * 31 + data[i];
  }
  std::string stream;
  if ((hash & 0xFF) == 0xA7) {
    const std::uint8_t choice = data[0];
    const char fill = (choice & 0x01) != 0 ? ' ' : 'x';
    stream.assign(kMaxReplyBytes - 3 + static_cast<std::size_t>((choice >> 1) & 0x03) * 2, fill);
  }
  stream.append(reinterpret_cast<const char*>(data + 1), size - 1);
  return stream;
}

void writeAllAndClose(core::UniqueFd fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    FUZZ_REQUIRE(sent > 0);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  FUZZ_REQUIRE(fd.close());
}

std::string readToEnd(int fd) {
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    FUZZ_REQUIRE(got >= 0);
    if (got == 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

NO_COVERAGE std::optional<std::size_t> firstLineEnd(std::string_view stream) {
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] == '\r' || stream[i] == '\n') {
      return i;
    }
  }
  return std::nullopt;
}

NO_COVERAGE bool isBlank(char c) { return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr; }

NO_COVERAGE bool referenceAgrees(std::string_view reply) {
  while (!reply.empty() && isBlank(reply.front())) {
    reply.remove_prefix(1);
  }
  while (!reply.empty() && isBlank(reply.back())) {
    reply.remove_suffix(1);
  }
  return reply == "OK";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string stream = streamFromInput(data, size);

  int ends[2];
  FUZZ_REQUIRE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  core::UniqueFd reader(ends[0]);
  core::UniqueFd writer(ends[1]);
  std::thread writing;
  if (stream.size() <= kInlineWriteBytes) {
    writeAllAndClose(std::move(writer), stream);
  } else {
    writing = std::thread(writeAllAndClose, std::move(writer), std::string_view(stream));
  }

  // Far beyond any real exchange here: reaching it is a failure of its own.
  const auto deadline = core::disttxn::ReplyClock::now() + std::chrono::seconds(20);
  const std::string reply = core::disttxn::readReplyLine(reader.get(), deadline);
  const std::string left = readToEnd(reader.get());
  if (writing.joinable()) {
    writing.join();
  }
  FUZZ_REQUIRE(reader.close());

  FUZZ_REQUIRE(reply.size() <= kMaxReplyBytes);
  FUZZ_REQUIRE(left.size() <= stream.size());
  FUZZ_REQUIRE(std::string_view(stream).substr(stream.size() - left.size()) == left);
  const std::size_t taken = stream.size() - left.size();
  const std::optional<std::size_t> lineEnd = firstLineEnd(stream);
  if (lineEnd && *lineEnd < kMaxReplyBytes) {
    FUZZ_REQUIRE(reply == stream.substr(0, *lineEnd));
    FUZZ_REQUIRE(taken <= *lineEnd);
  } else if (stream.size() >= kMaxReplyBytes) {
    FUZZ_REQUIRE(reply == stream.substr(0, kMaxReplyBytes));
    FUZZ_REQUIRE(taken == kMaxReplyBytes);
  } else {
    FUZZ_REQUIRE(reply.empty());
  }
  FUZZ_REQUIRE(core::disttxn::replyAgrees(reply) == referenceAgrees(reply));
  return 0;
}
