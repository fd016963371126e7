#include "tools/participant_server/log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace participant_server {

// Held by the log and by its writer thread, so a writer left blocked at the
// end of the process never touches freed memory.
struct Log::Shared {
  int fd = -1;
  std::size_t capacity = 0;
  std::mutex mutex;                 // guards everything below
  std::condition_variable wake;     // lines queued, or stopping
  std::condition_variable written;  // the queue emptied and nothing is in flight
  std::deque<std::string> queue;
  std::size_t dropped = 0;  // lines dropped since the last write
  bool writing = false;     // a batch taken from the queue is being written
  bool outputGone = false;
  bool stopping = false;
};

namespace {

// Writes all of text; the errno of the failure, or 0.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

std::string droppedNote(std::size_t dropped) {
  return "(" + std::to_string(dropped) + " log line" + (dropped == 1 ? "" : "s") + " dropped)\n";
}

}  // namespace

Log::Log(int fd, std::size_t capacity) : shared_(std::make_shared<Shared>()) {
  shared_->fd = fd;
  shared_->capacity = capacity;
  std::thread([shared = shared_] {
    std::unique_lock lock(shared->mutex);
    while (true) {
      shared->wake.wait(
          lock, [&] { return !shared->queue.empty() || shared->dropped != 0 || shared->stopping; });
      if (shared->queue.empty() && shared->dropped == 0) {
        return;  // stopping, and everything is written
      }
      // Lines are dropped only while the queue is full, so every queued
      // line came before the dropped ones.
      std::string batch;
      for (const std::string& text : shared->queue) {
        batch += text;
        batch += '\n';
      }
      if (shared->dropped != 0) {
        batch += droppedNote(std::exchange(shared->dropped, 0));
      }
      shared->queue.clear();
      shared->writing = true;
      lock.unlock();
      const int error = writeAll(shared->fd, batch);
      lock.lock();
      shared->writing = false;
      if (error != 0 && !shared->outputGone) {
        shared->outputGone = true;
        shared->queue.clear();
        shared->dropped = 0;
        std::fprintf(stderr,
                     "participant_server: the log cannot be written (%s); serving goes on "
                     "without it\n",
                     std::generic_category().message(error).c_str());
      }
      if (shared->queue.empty() && shared->dropped == 0) {
        shared->written.notify_all();
      }
    }
  }).detach();
}

Log::~Log() {
  if (!finished_) {
    finish(std::chrono::milliseconds(100));
  }
}

void Log::line(std::string text) { enqueue(std::move(text), false); }

void Log::lifecycleLine(std::string text) { enqueue(std::move(text), true); }

void Log::enqueue(std::string text, bool evenWhenFull) {
  const std::lock_guard guard(shared_->mutex);
  if (shared_->outputGone || shared_->stopping) {
    return;
  }
  if (shared_->queue.size() >= shared_->capacity && !evenWhenFull) {
    ++shared_->dropped;  // the writer is busy: it sees the count when it comes back
    return;
  }
  shared_->queue.push_back(std::move(text));
  shared_->wake.notify_one();
}

void Log::finish(std::chrono::milliseconds timeout) {
  finished_ = true;
  std::unique_lock lock(shared_->mutex);
  shared_->written.wait_for(lock, timeout, [&] {
    return shared_->outputGone ||
           (shared_->queue.empty() && shared_->dropped == 0 && !shared_->writing);
  });
  shared_->stopping = true;
  shared_->wake.notify_one();
}

}  // namespace participant_server
