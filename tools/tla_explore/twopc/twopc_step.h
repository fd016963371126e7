// The explorer's steps for two-phase commit, as text lines:
//
//   begin                          a new transaction t1, t2, ... (in order)
//   add T NODE                     addParticipant(T, NODE)
//   prepare T [NODE=A[,A]]...      prepare(T)
//   commit T [NODE=A[,A]]...       commit(T)
//   rollback T [NODE=A]...         rollback(T)
//
// T is "t" and a number from 1; NODE is a local node (l1, l2) or a remote
// one (r1, r2, r3); A is an answer (ok, refuse, close, delay, okay,
// ok-and-more, blank-ok, late, silent, ok-unended: see loopback_participant.h). A step names
// how each remote node answers the messages it gets during the step: for
// prepare and commit the first answer is the vote or acknowledgement, the
// second the answer to a compensating ROLLBACK; a node or an answer not
// named agrees. The answers are part of the line, so replaying the lines
// reproduces every answer, and a line stays meaningful when shrinking drops
// the step that added one of the nodes it names.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tla_explore/twopc/loopback_participant.h"

namespace explore::twopc {

enum StepVerb : std::uint8_t { svBegin, svAdd, svPrepare, svCommit, svRollback };

inline constexpr std::string_view kLocalNodes[] = {"l1", "l2"};
inline constexpr std::string_view kRemoteNodes[] = {"r1", "r2", "r3"};

bool isRemoteNode(std::string_view node);

struct Step {
  StepVerb verb = svBegin;
  std::size_t txn = 0;                                              // 1 for t1; 0 for begin
  std::string node{};                                               // add only
  std::map<std::string, std::vector<ParticipantAnswer>> answers{};  // by remote node
};

// The answers step names for a remote node, in order; the node agrees to
// any message beyond them.
std::vector<ParticipantAnswer> answersOf(const Step& step, const std::string& node);

// Throws std::invalid_argument for a line that is not a step.
Step parseStep(std::string_view line);

// The line that parseStep reads back as step.
std::string formatStep(const Step& step);

}  // namespace explore::twopc
