// The progress line on standard error. On a terminal it is rewritten in
// place at most a few times a second and cleared before anything else is
// printed; elsewhere (a log, a pipe, CI) a full line is written at least
// every kQuietInterval, so a long run shows that it is alive and what it
// holds.
//
// Thread safety: one thread at a time.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "tools/tla_explore/explorer.h"

namespace explore {

class ProgressLine {
 public:
  static constexpr std::chrono::seconds kQuietInterval{10};

  // Writes to stream, which is a terminal or not as isTerminal says; off a
  // terminal a line at most every quietInterval.
  ProgressLine(std::FILE* stream, bool isTerminal,
               std::chrono::milliseconds quietInterval = kQuietInterval);
  // Shows text, unless the line was shown less than a moment ago (on a
  // terminal) or less than kQuietInterval ago (elsewhere).
  void show(const std::string& text);
  // Removes the line from a terminal, if one is shown.
  void clear();

 private:
  std::FILE* stream_;
  bool terminal_;
  std::chrono::milliseconds quietInterval_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point lastShown_;
};

// "raft exhaustive: 12 s, 1234567 states (102880/s), depth 17, 345 MiB"
std::string progressText(const Report& report);

}  // namespace explore
