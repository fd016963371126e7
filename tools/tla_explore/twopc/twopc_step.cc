/*
 * Turns one text line into a Step and a Step back into its line. parseStep splits the line at
 * single spaces, finds the verb in the first word and checks the remaining words by the rules of
 * that verb; the first word that does not fit ends the parse with an exception from reject, so no
 * half-filled Step gets out. formatStep writes the words in the same order from the same verb
 * table.
 */
#include "tools/tla_explore/twopc/twopc_step.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <system_error>

namespace explore::twopc {
namespace {

// Indexed by StepVerb in both directions, so the order must match the enum: "prepare" at index 2
// is svPrepare.
constexpr std::string_view kVerbs[] = {"begin", "add", "prepare", "commit", "rollback"};

[[noreturn]] void reject(std::string_view line, const std::string& why) {
  throw std::invalid_argument("not a 2pc step: \"" + std::string(line) + "\": " + why);
}

// Keeps empty parts, so n separators give n + 1 parts and the result is never empty, which makes
// words[0] valid even for an empty line. The parts point into text.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return parts;
    }
    start = end + 1;
  }
}

std::size_t parseTxn(std::string_view line, std::string_view word) {
  std::size_t txn = 0;
  const char* last = word.data() + word.size();
  // Refusing a leading zero leaves one spelling per number, so t01 cannot come back from
  // formatStep as t1.
  if (word.size() < 2 || word[0] != 't' || word[1] == '0') {
    reject(line, "expected a transaction t1, t2, ...");
  }
  // An overflowing number sets error; trailing characters, as in t1x, leave end short of last.
  const auto [end, error] = std::from_chars(word.data() + 1, last, txn);
  if (error != std::errc() || end != last) {
    reject(line, "expected a transaction t1, t2, ...");
  }
  return txn;
}

ParticipantAnswer parseAnswer(std::string_view line, std::string_view word) {
  for (const ParticipantAnswer answer : kAllAnswers) {
    if (toString(answer) == word) {
      return answer;
    }
  }
  reject(line, "unknown answer \"" + std::string(word) + "\"");
}

bool isNode(std::string_view node) {
  return isRemoteNode(node) || std::ranges::find(kLocalNodes, node) != std::end(kLocalNodes);
}

}  // namespace

bool isRemoteNode(std::string_view node) {
  return std::ranges::find(kRemoteNodes, node) != std::end(kRemoteNodes);
}

std::vector<ParticipantAnswer> answersOf(const Step& step, const std::string& node) {
  const auto found = step.answers.find(node);
  return found == step.answers.end() ? std::vector<ParticipantAnswer>{} : found->second;
}

Step parseStep(std::string_view line) {
  const std::vector<std::string_view> words = splitOn(line, ' ');
  const auto* const verb = std::ranges::find(kVerbs, words[0]);
  if (verb == std::end(kVerbs)) {
    reject(line, "unknown operation");
  }
  Step step;
  step.verb = static_cast<StepVerb>(verb - std::begin(kVerbs));
  if (step.verb == svBegin) {
    if (words.size() != 1) {
      reject(line, "begin takes no arguments");
    }
    return step;
  }
  if (words.size() < 2) {
    reject(line, "missing transaction");
  }
  step.txn = parseTxn(line, words[1]);
  if (step.verb == svAdd) {
    if (words.size() != 3 || !isNode(words[2])) {
      reject(line, "add takes a transaction and a node (l1, l2, r1, r2, r3)");
    }
    step.node = words[2];
    return step;
  }
  const std::size_t maxAnswers = step.verb == svRollback ? 1 : 2;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::size_t equals = words[i].find('=');
    // Without a '=' this takes the whole word, which the next check refuses.
    const std::string node(words[i].substr(0, equals));
    if (equals == std::string_view::npos || !isRemoteNode(node)) {
      reject(line, "expected NODE=ANSWERS for a remote node (r1, r2, r3)");
    }
    std::vector<ParticipantAnswer> answers;
    // "r1=" yields one empty word rather than none, and parseAnswer refuses it.
    for (const std::string_view word : splitOn(words[i].substr(equals + 1), ',')) {
      answers.push_back(parseAnswer(line, word));
    }
    if (answers.size() > maxAnswers) {
      reject(line, "too many answers for " + node);
    }
    // emplace leaves an existing entry alone and returns false, which exposes a repeated node.
    if (!step.answers.emplace(node, std::move(answers)).second) {
      reject(line, "answers for " + node + " given twice");
    }
  }
  return step;
}

std::string formatStep(const Step& step) {
  std::string line(kVerbs[step.verb]);
  if (step.verb == svBegin) {
    return line;
  }
  line += " t" + std::to_string(step.txn);
  if (step.verb == svAdd) {
    return line + " " + step.node;
  }
  // The map is sorted by node, so "r2=ok r1=ok" is written back with r1 first.
  for (const auto& [node, answers] : step.answers) {
    line += " " + node + "=";
    for (std::size_t i = 0; i < answers.size(); ++i) {
      line += (i == 0 ? "" : ",") + std::string(toString(answers[i]));
    }
  }
  return line;
}

}  // namespace explore::twopc
