/*
 * Turns the model's view of each transaction into step lines, either the complete list for a state
 * or a single random draw. offeredSteps and drawStep both ask accepts whether a verb runs, then
 * fit answers to that transaction's remote participants: answerMaps enumerates the combinations
 * through everyAssignment, while drawAnswer picks by weight. Both paths hold the answers that
 * outlast the time-out to timeoutsLeft, and timeoutsUsed works out what a given step would cost.
 * Step lines number transactions from 1, hence the txns[txn - 1] lookups.
 */
#include "tools/tla_explore/twopc/twopc_choices.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace explore::twopc {
namespace {

using core::disttxn::dtsActive;
using core::disttxn::dtsPrepared;
using core::disttxn::dtsPreparing;

using AnswerMap = std::map<std::string, std::vector<ParticipantAnswer>>;

std::vector<std::string> remoteParticipants(const ModelTxn& txn) {
  std::vector<std::string> nodes;
  for (const auto& [node, participant] : txn.participants) {
    if (participant.remote) {
      nodes.push_back(node);
    }
  }
  return nodes;
}

// Calls visit for each list that gives every node one answer, counting
// through them like digits.
template <typename Visit>
void everyAssignment(std::size_t nodes, const std::vector<ParticipantAnswer>& answers,
                     Visit&& visit) {
  // digits[i] is the index in answers of node i's answer. answers must not be empty, since
  // answers[0] is read even when there are no nodes.
  std::vector<std::size_t> digits(nodes, 0);
  std::vector<ParticipantAnswer> assignment(nodes, answers[0]);
  while (true) {
    for (std::size_t i = 0; i < nodes; ++i) {
      assignment[i] = answers[digits[i]];
    }
    visit(assignment);
    std::size_t i = 0;
    // The first node's digit turns fastest: two nodes and answers {a, b} give aa, ba, ab, bb. A
    // digit that reaches answers.size() returns to 0 and carries, and a carry past the last node
    // ends the count. With no nodes, visit has run once with an empty list and the loop stops
    // here.
    while (i < nodes && ++digits[i] == answers.size()) {
      digits[i++] = 0;
    }
    if (i == nodes) {
      return;
    }
  }
}

std::size_t countOutlasting(const std::vector<ParticipantAnswer>& answers) {
  return static_cast<std::size_t>(std::ranges::count_if(answers, outlastsTimeout));
}

// Every answer map for one operation on the given remote participants.
std::vector<AnswerMap> answerMaps(StepVerb verb, const std::vector<std::string>& nodes,
                                  std::size_t timeoutsLeft) {
  // With no time-outs left, filtering first keeps the enumeration small: 7 of the 10 answers
  // remain, so two nodes give 49 first rounds to visit, not 100.
  std::vector<ParticipantAnswer> answers;
  std::ranges::copy_if(kAllAnswers, std::back_inserter(answers), [&](ParticipantAnswer answer) {
    return timeoutsLeft > 0 || !outlastsTimeout(answer);
  });
  std::vector<AnswerMap> maps;
  everyAssignment(nodes.size(), answers, [&](const std::vector<ParticipantAnswer>& first) {
    const std::size_t firstCost = countOutlasting(first);
    if (firstCost > timeoutsLeft) {
      return;
    }
    AnswerMap map;
    std::vector<std::size_t> agreeing;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      map[nodes[i]] = {first[i]};
      if (agrees(first[i])) {
        agreeing.push_back(i);
      }
    }
    // A rollback has no follow-up message and a unanimous phase needs none, so one answer per node
    // is complete. Without remote participants 0 == 0 holds, which yields exactly one empty map,
    // and the step is still offered.
    if (verb == svRollback || agreeing.size() == nodes.size()) {
      maps.push_back(std::move(map));
      return;
    }
    // Only the nodes that agreed get a second answer. If none did, this visits once with an empty
    // list and the first round goes out unchanged.
    everyAssignment(agreeing.size(), answers, [&](const std::vector<ParticipantAnswer>& second) {
      // Both rounds share one budget: with timeoutsLeft 1 and one silent first answer, firstCost
      // is 1, and an outlasting second answer would make 2, so that combination is dropped.
      if (firstCost + countOutlasting(second) > timeoutsLeft) {
        return;
      }
      // A copy, because the same first round is extended again for the next list of second
      // answers.
      AnswerMap both = map;
      for (std::size_t j = 0; j < agreeing.size(); ++j) {
        both[nodes[agreeing[j]]].push_back(second[j]);
      }
      maps.push_back(std::move(both));
    });
  });
  return maps;
}

// Takes timeoutsLeft by reference, so successive draws for one step use up the same budget. At 0
// the last three weights are 0 and those answers cannot be drawn, which keeps the decrement from
// wrapping.
ParticipantAnswer drawAnswer(std::mt19937_64& random, std::size_t& timeoutsLeft) {
  // In the order of kAllAnswers: mostly agreement, the answers that outlast
  // the time-out only while the schedule may still afford one.
  const bool mayOutlast = timeoutsLeft > 0;
  std::discrete_distribution<std::size_t> pick({50, 10, 8, 8, 6, 6, 6, mayOutlast ? 3.0 : 0.0,
                                                mayOutlast ? 3.0 : 0.0, mayOutlast ? 3.0 : 0.0});
  const ParticipantAnswer answer = kAllAnswers[pick(random)];
  if (outlastsTimeout(answer)) {
    --timeoutsLeft;
  }
  return answer;
}

// items must not be empty: size() - 1 would wrap and the index would run past the end. The result
// refers into items.
template <typename T>
const T& pickOne(const std::vector<T>& items, std::mt19937_64& random) {
  return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random)];
}

}  // namespace

std::vector<std::string> remoteNodesWithin(const Bounds& bounds) {
  const std::size_t count = std::min(bounds.remoteNodes, std::size(kRemoteNodes));
  return {std::begin(kRemoteNodes), std::begin(kRemoteNodes) + static_cast<std::ptrdiff_t>(count)};
}

std::vector<std::string> nodesWithin(const Bounds& bounds) {
  std::vector<std::string> nodes(std::begin(kLocalNodes), std::end(kLocalNodes));
  for (std::string& node : remoteNodesWithin(bounds)) {
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Rollback has the widest range of states, so drawStep also uses it as the test for a transaction
// that is still running. Begin and add always give false here; callers offer those without asking.
bool accepts(const ModelTxn& txn, StepVerb verb) {
  switch (verb) {
    case svPrepare:
      return txn.state == dtsActive;
    case svCommit:
      return txn.state == dtsPrepared;
    case svRollback:
      return txn.state == dtsActive || txn.state == dtsPreparing || txn.state == dtsPrepared;
    case svBegin:
    case svAdd:
      break;
  }
  return false;
}

std::size_t timeoutsUsed(const ModelTxn& txn, const Step& step) {
  // predict works on a copy, so the caller's transaction keeps its state.
  ModelTxn after = txn;
  std::size_t count = 0;
  for (const auto& [node, messages] : predict(after, step).messages) {
    const std::vector<ParticipantAnswer> answers = answersOf(step, node);
    // The i-th answer belongs to the i-th message to that node. Answers beyond the messages sent
    // are not counted, and messages without a named answer add nothing.
    for (std::size_t i = 0; i < messages.size() && i < answers.size(); ++i) {
      count += outlastsTimeout(answers[i]) ? 1 : 0;
    }
  }
  return count;
}

std::vector<std::string> offeredSteps(const std::vector<ModelTxn>& txns, const Bounds& bounds,
                                      std::size_t timeoutsLeft) {
  std::vector<std::string> steps;
  if (txns.size() < bounds.transactions) {
    steps.emplace_back("begin");
  }
  const std::vector<std::string> nodes = nodesWithin(bounds);
  for (std::size_t txn = 1; txn <= txns.size(); ++txn) {
    // Adds are offered whatever the transaction's state, since a finished one still accepts
    // participants.
    for (const std::string& node : nodes) {
      steps.push_back(formatStep(Step{.verb = svAdd, .txn = txn, .node = node}));
    }
    for (const StepVerb verb : {svPrepare, svCommit, svRollback}) {
      if (!accepts(txns[txn - 1], verb)) {
        steps.push_back(formatStep(Step{.verb = verb, .txn = txn}));
        continue;
      }
      for (AnswerMap& answers : answerMaps(verb, remoteParticipants(txns[txn - 1]), timeoutsLeft)) {
        steps.push_back(formatStep(Step{.verb = verb, .txn = txn, .answers = std::move(answers)}));
      }
    }
  }
  return steps;
}

std::string drawStep(const std::vector<ModelTxn>& txns, const Bounds& bounds,
                     std::size_t timeoutsLeft, std::mt19937_64& random) {
  std::vector<std::size_t> live;
  for (std::size_t txn = 1; txn <= txns.size(); ++txn) {
    if (accepts(txns[txn - 1], svRollback)) {
      live.push_back(txn);
    }
  }
  std::uniform_int_distribution<int> percent(0, 99);
  // Without a live transaction, begin is certain while the bound allows it. bounds.transactions
  // must be at least 1: with no transactions begun, the draw below would have the empty range 1 to
  // 0.
  if (txns.size() < bounds.transactions && (live.empty() || percent(random) < 15)) {
    return "begin";
  }
  // Now and then an operation on a finished transaction, which must refuse it.
  const std::size_t txn = !live.empty() && percent(random) < 90
                              ? pickOne(live, random)
                              : std::uniform_int_distribution<std::size_t>(1, txns.size())(random);
  // Out of 8: add 3, prepare 2, commit 2, rollback 1.
  std::discrete_distribution<int> pickVerb({3, 2, 2, 1});
  constexpr StepVerb verbs[] = {svAdd, svPrepare, svCommit, svRollback};
  Step step{.verb = verbs[pickVerb(random)], .txn = txn};
  if (step.verb == svAdd) {
    // The node is copied before the temporary list that pickOne refers into is destroyed.
    step.node = pickOne(nodesWithin(bounds), random);
    return formatStep(step);
  }
  if (!accepts(txns[txn - 1], step.verb)) {
    return formatStep(step);
  }
  for (const std::string& node : remoteParticipants(txns[txn - 1])) {
    std::vector<ParticipantAnswer> answers{drawAnswer(random, timeoutsLeft)};
    // The second answer is drawn before the other nodes' votes are known, so when all agree no
    // message uses it. An omitted second answer acts as an acknowledgement, so paOk is left off
    // the line.
    if (step.verb != svRollback && agrees(answers[0])) {
      const ParticipantAnswer second = drawAnswer(random, timeoutsLeft);
      if (second != paOk) {
        answers.push_back(second);
      }
    }
    step.answers[node] = answers;
  }
  return formatStep(step);
}

}  // namespace explore::twopc
