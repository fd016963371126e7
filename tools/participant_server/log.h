// The participant server's log: whole lines on a descriptor (standard
// output), written by a thread of its own so that a slow reader, or one that
// stopped reading, never delays an answer.
//
// Lines wait in a bounded queue. When the queue is full a line is dropped
// and counted, and the next write says how many were dropped ("(N log
// lines dropped)"). When the output is gone (the reader closed its end, or
// another write error) the log says so once on standard error and discards
// every later line; the server goes on serving.
//
// Thread safety: line() may be called from any thread at any time before
// finish(); finish() is called once, by the thread that made the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace participant_server {

class Log {
 public:
  // Starts the writer thread on fd. Throws std::system_error when it cannot.
  Log(int fd, std::size_t capacity);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  // Calls finish() with a short wait when it has not been called.
  ~Log();

  // Queues text as one line; never waits for the output. A line of the
  // server's own start or stop is kept even when the queue is full.
  void line(std::string text);
  void lifecycleLine(std::string text);

  // Runs act and queues the line it returns, one caller at a time, so that
  // the lines of outcomes come in the order the outcomes happened (an answer
  // sent by act is logged before a later answer that its client may have
  // prompted). act must not block.
  template <typename Act>
  void lineOf(const Act& act) {
    const std::lock_guard guard(order_);
    line(act());
  }

  // Waits at most timeout for the queued lines to be written, then lets the
  // writer go: one that is still blocked by a reader that does not read is
  // left to the end of the process, which it cannot delay.
  void finish(std::chrono::milliseconds timeout);

 private:
  struct Shared;
  void enqueue(std::string text, bool evenWhenFull);

  std::mutex order_;  // held by lineOf around an act and its line
  std::shared_ptr<Shared> shared_;
  bool finished_ = false;
};

}  // namespace participant_server
