// Reading and writing step lines.
#include "tools/tla_explore/mvcc/mvcc_step.h"

#include <charconv>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace explore::mvcc {
namespace {

// An empty value needs a visible spelling because wordsOf never yields an empty word. The two
// quote characters therefore cannot themselves be written as a value.
constexpr std::string_view kEmptyValue = "\"\"";

// The words are views into the line's storage and must not outlive it. Runs of spaces count as one
// separator, and no other character separates words.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < line.size()) {
    if (line[start] == ' ') {
      ++start;
      continue;
    }
    // find returns npos for the last word, which the minimum clamps to the line's end: in "read t2
    // k1" the word at 8 ends at 10.
    const std::size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    start = end;
  }
  return words;
}

[[noreturn]] void reject(std::string_view line, std::string_view why) {
  throw std::invalid_argument("not an mvcc step (" + std::string(why) + "): \"" +
                              std::string(line) + "\"");
}

// The number after a one-letter prefix, e.g. 12 for "t12"; 0 when the word
// is not the prefix followed by decimal digits that fit.
std::uint64_t numberAfter(char prefix, std::string_view word) {
  // The length test comes first, so front() is not called on an empty word and a lone "t" is
  // refused.
  if (word.size() < 2 || word.front() != prefix) {
    return 0;
  }
  std::uint64_t number = 0;
  const char* last = word.data() + word.size();
  const auto [end, error] = std::from_chars(word.data() + 1, last, number);
  // Parsing stops at the first non-digit, so "t1x" leaves end short of last; "t-1" has no digits
  // to read, and a number beyond 64 bits sets error. Leading zeros pass: "t01" gives 1.
  return error == std::errc{} && end == last ? number : 0;
}

}  // namespace

MvccStep parseStep(std::string_view line) {
  const std::vector<std::string_view> words = wordsOf(line);
  if (words.empty()) {
    reject(line, "empty line");
  }
  const std::string_view verb = words[0];
  MvccStep step;
  // Two words, verb and transaction, fit commit and rollback, which leave this default alone.
  std::size_t expected = 2;
  if (verb == "begin") {
    step.kind = skBegin;
    expected = 1;
  } else if (verb == "read") {
    step.kind = skRead;
    expected = 3;
  } else if (verb == "write") {
    step.kind = skWrite;
    expected = 4;
  } else if (verb == "commit") {
    step.kind = skCommit;
  } else if (verb == "rollback") {
    step.kind = skRollback;
  } else {
    reject(line, "unknown verb");
  }
  // This check must precede the indexing of words[1] to words[3] below.
  if (words.size() != expected) {
    reject(line, "wrong number of words");
  }
  if (step.kind == skBegin) {
    return step;
  }
  step.txn = numberAfter('t', words[1]);
  // Zero covers both a malformed name and a literal t0, since identifiers start at 1.
  if (step.txn == 0) {
    reject(line, "transaction names are t1, t2, ...");
  }
  if (expected >= 3) {
    const std::uint64_t key = numberAfter('k', words[2]);
    // The range is tested on the 64-bit number before the cast to int, so a huge key cannot wrap
    // into 1..3.
    if (key == 0 || key > kKeyCount) {
      reject(line, "keys are k1, k2 and k3");
    }
    step.key = static_cast<int>(key);
  }
  // The quoted spelling leaves step.value at its default, the empty string.
  if (step.kind == skWrite && words[3] != kEmptyValue) {
    step.value = std::string(words[3]);
  }
  return step;
}

std::string keyName(int key) { return "k" + std::to_string(key); }

// Prints single spaces and plain numbers, so a line with extra spaces comes back normalised. A
// value must be one word for the result to parse again.
std::string toString(const MvccStep& step) {
  const std::string txn = "t" + std::to_string(step.txn);
  switch (step.kind) {
    case skBegin:
      return "begin";
    case skRead:
      return "read " + txn + " " + keyName(step.key);
    case skWrite:
      return "write " + txn + " " + keyName(step.key) + " " +
             (step.value.empty() ? std::string(kEmptyValue) : step.value);
    case skCommit:
      return "commit " + txn;
    case skRollback:
      return "rollback " + txn;
  }
  return "";
}

}  // namespace explore::mvcc
