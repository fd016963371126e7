/*
 * Draws a trace by running it again: the component is started with the trace's settings, each step
 * is taken, and what happens becomes lanes, rows, marks and arrows of a TraceDiagram. Sends are
 * not steps of their own, so they are found by comparing the messages in flight before and after a
 * step; the row of each send waits in a queue until a deliver or drop step turns it into an arrow.
 * Row 0 stands for the state before the first step, and the steps count from 1. The finished
 * diagram is rendered as SVG and written to a file.
 */
#include "tools/tla_explore/trace_diagram.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "tools/tla_explore/registry.h"
#include "tools/tla_explore/schedule.h"
#include "tools/tla_explore/step_words.h"

namespace explore {
namespace {

// The messages in flight: the labels of the enabled steps that deliver or
// drop one ("n1>n2 RequestVote t1 last=0/0").
std::set<std::string> messagesInFlight(const Run& run) {
  // A set, because one message usually shows up twice, under "deliver" and under "drop". Copies of
  // a message with equal labels count as one here.
  std::set<std::string> labels;
  for (const std::string& step : run.enabledSteps()) {
    for (const std::string_view verb : {"deliver ", "drop "}) {
      if (step.starts_with(verb)) {
        labels.insert(step.substr(verb.size()));
      }
    }
  }
  return labels;
}

struct Endpoints {
  std::string sender;
  std::string receiver;
  std::string content;  // what follows "A>B "
};

// Splits "n1>n2 RequestVote t1 last=0/0" into n1, n2 and "RequestVote t1 last=0/0". Gives nothing
// when the first word has no '>' or has an empty side, as in ">n2" or "n1>".
std::optional<Endpoints> endpointsOf(std::string_view label) {
  const std::string_view route = firstWord(label);
  const std::size_t arrow = route.find('>');
  if (arrow == std::string_view::npos || arrow == 0 || arrow + 1 == route.size()) {
    return std::nullopt;
  }
  // The length of the route serves as an offset into label, so the route has to stand at its very
  // start.
  const std::size_t rest = label.find_first_not_of(' ', route.size());
  return Endpoints{std::string(route.substr(0, arrow)), std::string(route.substr(arrow + 1)),
                   rest == std::string_view::npos ? "" : std::string(label.substr(rest))};
}

// The commit index an AppendEntries label carries ("... commit=2"), if any.
std::optional<std::uint64_t> carriedCommitIndex(const Endpoints& message) {
  if (!message.content.starts_with("AppendEntries")) {
    return std::nullopt;
  }
  for (const std::string_view word : splitWords(message.content)) {
    if (word.starts_with("commit=")) {
      // stoull throws when no digits follow or the number does not fit. The label then counts as
      // carrying no index, and the drawing goes on.
      try {
        return std::stoull(std::string(word.substr(7)));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// The words from index from on with single blanks between them; empty when from is past the end.
std::string joined(const std::vector<std::string_view>& words, std::size_t from) {
  std::string text;
  for (std::size_t k = from; k < words.size(); ++k) {
    text.append(k == from ? "" : " ").append(words[k]);
  }
  return text;
}

// Builds one diagram and is then spent, since build moves the result out. The constructor lays
// down the title and the lanes known in advance; build runs the trace, with sent and interpret
// adding the rest. The component is held by reference and must outlive the builder.
class DiagramBuilder {
 public:
  DiagramBuilder(const Trace& trace, const Component& component)
      : component_(component), twoPhaseCommit_(component.name() == "2pc") {
    diagram_.title = std::string(component.name()) + " trace" +
                     (trace.fault ? ", planted fault " + *trace.fault : std::string());
    diagram_.shows = trace.shows;
    const Options options{.settings = trace.settings};
    // Node lanes are made up front so that they stand in numeric order and a node that does
    // nothing still has one. With 3 nodes, n1 to n3 get indexes 0 to 2; other lanes follow in
    // order of first mention.
    if (findSetting(component, "nodes") != nullptr) {
      const std::uint64_t nodes = component.setting(options, "nodes");
      for (std::uint64_t k = 1; k <= nodes; ++k) {
        lane("n" + std::to_string(k));
      }
    }
    if (twoPhaseCommit_) {
      lane("coordinator");
    }
  }

  TraceDiagram build(const Trace& trace) {
    const std::unique_ptr<Run> run = component_.start(Options{.settings = trace.settings});
    std::set<std::string> inFlight = messagesInFlight(*run);
    // Messages that the initial state already holds get send row 0, so their arrows start above
    // the first step.
    for (const std::string& label : inFlight) {
      sent(label, 0);
    }
    // A violation in the initial state ends the drawing before any step is taken.
    if (auto violation = run->check()) {
      diagram_.violation = std::move(violation);
      diagram_.violationRow = 0;
      return std::move(diagram_);
    }
    for (const std::string& step : trace.steps) {
      // Taken before the row is added, so the first step is row 1.
      const std::size_t row = diagram_.rows.size() + 1;
      StepOutcome outcome;
      try {
        // Takes the step on the real component. A step it rejects as invalid ends the drawing with
        // a TraceError, its text escaped because it may quote the file.
        outcome = takeStep(*run, step);
      } catch (const std::invalid_argument& error) {
        throw TraceError(shown(error.what()));
      }
      diagram_.rows.push_back({step, outcome.applied});
      if (outcome.applied) {
        // Before the new sends are recorded, so that a delivery takes its send row from the queue
        // as it was when the step began. A step that was not applied keeps its row but gets no
        // marks or arrows.
        interpret(step, row);
        const std::set<std::string> now = messagesInFlight(*run);
        for (const std::string& label : now) {
          if (!inFlight.contains(label)) {
            sent(label, row);
          }
        }
        inFlight = now;
      }
      // Steps after the violation are neither taken nor drawn.
      if (outcome.violation) {
        diagram_.violation = std::move(outcome.violation);
        diagram_.violationRow = row;
        break;
      }
    }
    return std::move(diagram_);
  }

 private:
  // Finds the lane by name or adds it at the end. Lanes are not removed or reordered, so an index
  // stored in a mark or an arrow stays right.
  std::size_t lane(const std::string& name) {
    const auto found = std::ranges::find(diagram_.lanes, name);
    if (found != diagram_.lanes.end()) {
      return static_cast<std::size_t>(found - diagram_.lanes.begin());
    }
    diagram_.lanes.push_back(name);
    return diagram_.lanes.size() - 1;
  }

  void mark(std::size_t row, const std::string& laneName, TraceDiagram::MarkKind kind,
            std::string label) {
    diagram_.marks.push_back({row, lane(laneName), kind, std::move(label)});
  }

  // Records where a message starts. The row is queued even if the label has no readable endpoints.
  void sent(const std::string& label, std::size_t row) {
    pending_[label].push_back(row);
    const std::optional<Endpoints> message = endpointsOf(label);
    if (!message) {
      return;
    }
    // A node's commit index becomes visible through the AppendEntries it sends, so the mark sits
    // at the first send that carries a higher one. After commit=2, another commit=2 or a commit=1
    // adds no mark, and neither does an initial commit=0.
    if (const auto commitIndex = carriedCommitIndex(*message)) {
      std::uint64_t& known = commitIndex_[message->sender];
      if (*commitIndex > known) {
        known = *commitIndex;
        mark(row, message->sender, TraceDiagram::mkCommit,
             "commit index " + std::to_string(*commitIndex));
      }
    }
  }

  // The arrow of a message that a step delivered or dropped.
  void received(const std::string& label, std::size_t row, bool delivered) {
    const std::optional<Endpoints> message = endpointsOf(label);
    if (!message) {
      return;
    }
    // Equal labels are matched first in, first out: with send rows 2 and 5 waiting, a delivery in
    // row 7 draws an arrow from 2, and the next one starts from 5. With none waiting, the arrow
    // starts at row 0.
    std::deque<std::size_t>& rows = pending_[label];
    const std::size_t fromRow = rows.empty() ? 0 : rows.front();
    if (!rows.empty()) {
      rows.pop_front();
    }
    diagram_.arrows.push_back({fromRow, lane(message->sender), row, lane(message->receiver),
                               delivered, message->content});
  }

  // Translates an applied step into marks and arrows by its verb. The step must have at least one
  // word, as words.front() is read unchecked. Message, node and network verbs are tried first;
  // what remains goes to the two-phase commit or the transaction reading.
  void interpret(const std::string& step, std::size_t row) {
    const std::vector<std::string_view> words = splitWords(step);
    const std::string_view verb = words.front();
    const auto word = [&](std::size_t k) {
      return k < words.size() ? std::string(words[k]) : std::string();
    };
    // Skips the verb and one blank. The min keeps substr from throwing on a step of one word:
    // "heal" has 4 characters, and 5 would be past its end.
    const std::string rest = step.substr(std::min(step.size(), verb.size() + 1));
    if (verb == "deliver" || verb == "drop") {
      received(rest, row, verb == "deliver");
    } else if (verb == "duplicate") {
      std::deque<std::size_t>& rows = pending_[rest];
      // The copy inherits the send row of the original, so {3} becomes {3, 3} and both arrows
      // start at the same send. It must be queued here, because a label already in flight does not
      // show up as new in build.
      rows.push_back(rows.empty() ? 0 : rows.front());
      if (const auto message = endpointsOf(rest)) {
        mark(row, message->sender, TraceDiagram::mkEvent, "duplicated: " + message->content);
      }
    } else if (verb == "elect" && words.size() >= 2) {
      mark(row, word(1), TraceDiagram::mkTimeout, "time-out: candidate");
    } else if (verb == "append" && words.size() == 3) {
      mark(row, word(1), TraceDiagram::mkEvent, "append " + word(2));
    } else if (verb == "restart" && words.size() == 2) {
      mark(row, word(1), TraceDiagram::mkRestart, "restart");
    } else if (verb == "cut" || verb == "heal") {
      // Added without mark(), which would look up or create a lane by name: this event concerns
      // the network, not one node.
      diagram_.marks.push_back(
          {row, 0, TraceDiagram::mkNetwork, verb == "heal" ? "heal" : "cut: " + rest});
    } else if (twoPhaseCommit_) {
      interpretTwoPhaseCommit(words, row);
    } else {
      interpretTransaction(words, row);
    }
  }

  // MVCC: a lane per transaction, from its begin.
  void interpretTransaction(const std::vector<std::string_view>& words, std::size_t row) {
    const std::string_view verb = words.front();
    if (verb == "begin") {
      // A begin step is not read for a name; the transaction is numbered by counting, so the third
      // applied begin opens lane t3.
      mark(row, "t" + std::to_string(++begun_), TraceDiagram::mkEvent, "begin");
      return;
    }
    if (words.size() < 2) {
      return;
    }
    const std::string txn(words[1]);
    if (verb == "commit") {
      mark(row, txn, TraceDiagram::mkCommit, "commit");
    } else if (verb == "rollback") {
      mark(row, txn, TraceDiagram::mkAbort, "rollback");
    } else if (verb == "read" && words.size() == 3) {
      mark(row, txn, TraceDiagram::mkEvent, "read " + std::string(words[2]));
    } else if (verb == "write" && words.size() >= 3) {
      // "write t1 k a b" becomes "write k=a b", and with no value words just "write k".
      mark(row, txn, TraceDiagram::mkEvent,
           "write " + std::string(words[2]) + (words.size() > 3 ? "=" + joined(words, 3) : ""));
    }
  }

  // 2PC: the coordinator's lane and one per participant node; each
  // phase's answers as marks on the participants of its transaction.
  void interpretTwoPhaseCommit(const std::vector<std::string_view>& words, std::size_t row) {
    const std::string_view verb = words.front();
    if (verb == "begin") {
      mark(row, "coordinator", TraceDiagram::mkEvent, "begin t" + std::to_string(++begun_));
      return;
    }
    if (words.size() < 2) {
      return;
    }
    const std::string txn(words[1]);
    if (verb == "add" && words.size() == 3) {
      const std::string node(words[2]);
      const bool local = node.starts_with('l');
      // Remembered for the later phases, whose steps need not name the participants. The set drops
      // repeats and keeps a fixed order.
      participants_[txn].insert(node);
      mark(row, node, TraceDiagram::mkEvent,
           "joins " + txn + (local ? " (local: agrees, gets no message)" : ""));
      return;
    }
    TraceDiagram::MarkKind kind = TraceDiagram::mkEvent;
    std::string message = "PREPARE";
    if (verb == "commit") {
      kind = TraceDiagram::mkCommit;
      message = "COMMIT";
    } else if (verb == "rollback") {
      kind = TraceDiagram::mkAbort;
      message = "ROLLBACK";
    } else if (verb != "prepare") {
      return;
    }
    mark(row, "coordinator", kind, std::string(verb) + " " + txn);
    // Answers come as NODE=ANSWER words: "n2=late" maps n2 to "late". Words without '=' are
    // skipped, and for a repeated node the last one counts.
    std::map<std::string, std::string> answers;
    for (std::size_t k = 2; k < words.size(); ++k) {
      const std::size_t equals = words[k].find('=');
      if (equals != std::string_view::npos) {
        answers[std::string(words[k].substr(0, equals))] = std::string(words[k].substr(equals + 1));
      }
    }
    for (const std::string& node : participants_[txn]) {
      if (node.starts_with('l')) {
        continue;
      }
      const auto answer = answers.find(node);
      // A participant the step does not mention answers "ok". With n2 and n3 joined, "prepare t1
      // n2=late" marks n2 with "PREPARE: answers late (time-out)" and n3 with "PREPARE: answers
      // ok".
      const std::string told = answer == answers.end() ? "ok" : answer->second;
      const bool timesOut =
          told.find("late") != std::string::npos || told.find("silent") != std::string::npos;
      std::string label = message;
      label.append(": answers ").append(told).append(timesOut ? " (time-out)" : "");
      mark(row, node, timesOut ? TraceDiagram::mkTimeout : TraceDiagram::mkEvent, std::move(label));
    }
  }

  const Component& component_;
  const bool twoPhaseCommit_;
  TraceDiagram diagram_;
  // A queue per label, since the same message may be under way more than once.
  std::map<std::string, std::deque<std::size_t>> pending_;     // send rows by label
  std::map<std::string, std::uint64_t> commitIndex_;           // by node
  std::map<std::string, std::set<std::string>> participants_;  // by transaction
  std::size_t begun_ = 0;
};

}  // namespace

TraceDiagram drawTrace(const Trace& trace, const Component& component) {
  return DiagramBuilder(trace, component).build(trace);
}

void writeTraceDiagram(const std::string& path, const Trace& trace, const Component& component) {
  // Drawn before the file is opened: a trace that cannot be run throws here and leaves an existing
  // file at path untouched.
  const std::string svg = renderSvg(drawTrace(trace, component));
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << svg;
  file.close();
  if (!file) {
    throw TraceError("cannot write " + path);
  }
}

void writeReplayDiagram(const std::string& traceFile, const std::string& path) {
  const Trace trace = readTraceFile(traceFile);
  // The pointer is not null: readTraceFile throws for a component that the registry does not know.
  writeTraceDiagram(path, trace, *findComponent(trace.component));
}

}  // namespace explore
