/*
 * Collects the runner's events in memory and renders them as one XML document. testStarted opens a
 * case in running_, failureOccurred adds text to it, and testEnded moves it into the last suite,
 * so running_ holds a value only between the first and the last of these calls. document() works
 * on a copy and closes there whatever is still open, leaving the recorded state unchanged. Strings
 * are stored raw and escaped only while rendering.
 */
#include "faithfulness/runner/junit_formatter.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/common/internal/unique_fd.h"

namespace faithfulness {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of text that
// XML 1.0 allows as a character, or 0 when there is none.
std::size_t allowedSequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte unconditionally, so text must not be empty; the loop in xmlEscaped sees
  // to that.
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
  }
  std::size_t length = 0;
  char32_t code = 0;
  // C0 and C1 could only begin overlong two-byte forms, so they are refused as leads, and the
  // overlong test below needs to cover only lengths 3 and 4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07U;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) {
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    code = (code << 6U) | (byte(i) & 0x3FU);
  }
  // For example, E0 80 AF decodes to 0x2F, which is below 0x800 and so should have been a single
  // byte.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  const bool nonCharacter = code == 0xFFFE || code == 0xFFFF;
  // The upper limit is still needed after the lead check: F4 90 80 80 decodes to 0x110000.
  return overlong || surrogate || nonCharacter || code > 0x10FFFF ? 0 : length;
}

std::string seconds(std::chrono::steady_clock::duration time) {
  std::array<char, 32> text{};
  // Six decimals, so 1500 microseconds become "0.001500".
  std::snprintf(text.data(), text.size(), "%.6f", std::chrono::duration<double>(time).count());
  return text.data();
}

std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &local);
  return {text.data(), length};
}

std::string attribute(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + xmlEscaped(value) + "\"";
}

std::string attribute(std::string_view name, std::size_t value) {
  return attribute(name, std::to_string(value));
}

}  // namespace

std::string xmlEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = allowedSequenceLength(text);
    if (length == 0) {
      escaped += kReplacement;
      // Dropping a single byte lets decoding resume at the very next one: C3 followed by '<' gives
      // U+FFFD and then "&lt;", so the markup character is still escaped.
      text.remove_prefix(1);
      continue;
    }
    // The first byte is enough to decide, because the lead of a longer sequence is at least 0xC2
    // and equals none of these characters.
    switch (text.front()) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      case '\r':
        escaped += "&#13;";  // kept: a parser would turn a bare one into a line feed
        break;
      default:
        escaped += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return escaped;
}

JunitXmlFormatter::JunitXmlFormatter() : runStart_(Clock::now()) {}

JunitXmlFormatter::Suite JunitXmlFormatter::newSuite(std::string_view name) {
  Suite suite;
  suite.name = std::string(name);
  suite.timestamp = localTimestamp();
  return suite;
}

void JunitXmlFormatter::suiteStarted(std::string_view suiteName) {
  suiteStart_ = Clock::now();
  suites_.push_back(newSuite(suiteName));
}

void JunitXmlFormatter::testStarted(std::string_view testName) {
  testStart_ = Clock::now();
  // Starts from a fresh case, discarding one that was never ended.
  running_.emplace();
  running_->name = std::string(testName);
}

void JunitXmlFormatter::failureOccurred(const std::vector<std::string>& pendingLines,
                                        const std::string& stackTrace) {
  // Failure text is kept only as part of a test, so a report that arrives with none running is not
  // recorded.
  if (!running_) {
    return;
  }
  std::string text = stackTrace.empty() ? "" : stackTrace + "\n";
  for (const std::string& line : pendingLines) {
    text += line + "\n";
  }
  running_->failures.push_back(std::move(text));
  running_->failed = true;
}

void JunitXmlFormatter::testEnded(const TestResult& result) {
  if (!running_) {
    return;
  }
  // The final status overrides the flag set by failureOccurred; document() prints failure texts
  // only for cases that end up failed.
  running_->failed = result.status == TestStatus::failed;
  running_->time = Clock::now() - testStart_;
  // Each case has to sit in a testsuite, so a test that comes before any suite gets one with an
  // empty name.
  if (suites_.empty()) {
    suites_.push_back(newSuite(""));
  }
  suites_.back().cases.push_back(std::move(*running_));
  // Moving the case out leaves the optional engaged; without the reset document() would add it
  // again as a stopped test.
  running_.reset();
}

void JunitXmlFormatter::suiteEnded() {
  // The ended flag makes a repeated call harmless to the time already stored.
  if (!suites_.empty() && !suites_.back().ended) {
    suites_.back().time = Clock::now() - suiteStart_;
    suites_.back().ended = true;
  }
}

void JunitXmlFormatter::fatalError(std::string_view text) {
  if (suites_.empty()) {
    suites_.push_back(newSuite(""));
    // Marked as ended so that document() leaves its time at zero instead of measuring from
    // suiteStart_.
    suites_.back().ended = true;
  }
  suites_.back().fatalError = std::string(text);
}

std::string JunitXmlFormatter::document() const {
  const Clock::time_point now = Clock::now();
  std::vector<Suite> suites = suites_;
  if (running_) {  // stopped by abort on error: it failed, and its suite ends here
    Case stopped = *running_;
    stopped.failed = true;
    stopped.time = now - testStart_;
    suites.back().cases.push_back(std::move(stopped));
  }
  if (!suites.empty() && !suites.back().ended) {
    suites.back().time = now - suiteStart_;
  }

  // The totals stand in the opening tag, so the body is built first and joined on at the end.
  std::size_t tests = 0;
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::string body;
  for (const Suite& suite : suites) {
    std::size_t failed = 0;
    for (const Case& c : suite.cases) {
      failed += c.failed ? 1 : 0;
    }
    const std::size_t suiteErrors = suite.fatalError ? 1 : 0;
    tests += suite.cases.size();
    failures += failed;
    errors += suiteErrors;
    body += "  <testsuite" + attribute("name", suite.name) +
            attribute("tests", suite.cases.size()) + attribute("failures", failed) +
            attribute("errors", suiteErrors) + attribute("skipped", std::size_t{0}) +
            attribute("time", seconds(suite.time)) + attribute("timestamp", suite.timestamp) +
            ">\n";
    for (const Case& c : suite.cases) {
      body += "    <testcase" + attribute("name", c.name) + attribute("classname", suite.name) +
              attribute("time", seconds(c.time));
      if (!c.failed) {
        body += "/>\n";
        continue;
      }
      body += ">\n";
      for (const std::string& failure : c.failures) {
        // Without a line break find gives npos, and substr then takes the whole text.
        const std::string firstLine = failure.substr(0, failure.find('\n'));
        body += "      <failure" + attribute("message", firstLine) + ">" + xmlEscaped(failure) +
                "</failure>\n";
      }
      body += "    </testcase>\n";
    }
    if (suite.fatalError) {
      body += "    <system-err>" + xmlEscaped(*suite.fatalError) + "</system-err>\n";
    }
    body += "  </testsuite>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" +
         attribute("name", "tla_faithfulness") + attribute("tests", tests) +
         attribute("failures", failures) + attribute("errors", errors) +
         attribute("time", seconds(now - runStart_)) + ">\n" + body + "</testsuites>\n";
}

std::string writeReportFile(const std::string& path, std::string_view text) {
  const auto failure = [&](int error) {
    return path + ": " + std::generic_category().message(error);
  };
  // Opening truncates the file at once, so the former contents are gone even when a later step
  // fails.
  core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    return failure(errno);
  }
  int error = 0;
  while (error == 0 && !text.empty()) {
    // write may accept only part of the text; the loop drops that part and goes on with the rest.
    // After EINTR nothing is dropped and the same bytes are tried again.
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  // A device or a pipe cannot be synced; a file must be before it counts.
  if (error == 0 && ::fsync(file.get()) != 0 && errno != EINVAL && errno != EROFS) {
    error = errno;
  }
  // Closing can report an error too, but it counts only if nothing failed before, so the first
  // error is the one returned.
  if (!file.close() && error == 0 && errno != EINTR) {
    error = errno;
  }
  return error == 0 ? std::string() : failure(error);
}

}  // namespace faithfulness
