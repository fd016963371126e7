/*
 * Throttles a status text to one stream and builds that text from a report. A text that comes too
 * soon is dropped, not queued, so the next accepted call shows fresh figures.
 */
#include "tools/tla_explore/progress.h"

#include <cmath>

namespace explore {

// The clock starts here, so the first text appears only after a full interval.
ProgressLine::ProgressLine(std::FILE* stream, bool isTerminal,
                           std::chrono::milliseconds quietInterval)
    : stream_(stream),
      terminal_(isTerminal),
      quietInterval_(quietInterval),
      lastShown_(std::chrono::steady_clock::now()) {}

void ProgressLine::show(const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  const auto interval = terminal_ ? std::chrono::milliseconds(200) : quietInterval_;
  if (now - lastShown_ < interval) {
    return;
  }
  if (terminal_) {
    // The escape erases the rest of the row, so a shorter text leaves no tail of a longer one.
    std::fprintf(stream_, "\r\033[K%s", text.c_str());
    shown_ = true;
  } else {
    std::fprintf(stream_, "%s\n", text.c_str());
  }
  std::fflush(stream_);
  lastShown_ = now;
}

void ProgressLine::clear() {
  if (shown_) {
    std::fputs("\r\033[K", stream_);
    std::fflush(stream_);
    shown_ = false;
  }
}

std::string progressText(const Report& report) {
  const double perSecond =
      report.seconds > 0 ? static_cast<double>(report.states) / report.seconds : 0;
  std::string text = report.component + (report.exhaustive ? " exhaustive: " : ": ") +
                     std::to_string(std::llround(report.seconds)) + " s, " +
                     (report.statesEstimated ? "about " : "") + std::to_string(report.states) +
                     " states (" + std::to_string(std::llround(perSecond)) + "/s)";
  if (report.exhaustive) {
    // The shift drops the fraction: 1572864 bytes, one and a half MiB, show as 1 MiB.
    text += ", depth " + std::to_string(report.depth) + ", " + std::to_string(report.memory >> 20) +
            " MiB";
  } else {
    text += ", " + std::to_string(report.schedules) + " schedules";
  }
  return text;
}

}  // namespace explore
