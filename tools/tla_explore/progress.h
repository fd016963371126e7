// The progress line on standard error: shown only when standard error is a
// terminal, rewritten in place at most a few times a second, and cleared
// before anything else is printed.
#pragma once

#include <chrono>
#include <string>

namespace explore {

class ProgressLine {
 public:
  ProgressLine();
  // Shows text, unless the line was shown less than a moment ago.
  void show(const std::string& text);
  // Removes the line, if one is shown.
  void clear();

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point lastShown_{};
};

}  // namespace explore
