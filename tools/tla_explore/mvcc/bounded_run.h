// An MVCC schedule within bounds, for the exhaustive search: at most so
// many transactions begun in all, reads and writes of the first few keys
// only, and at most so many of them per transaction. Its steps depend on
// the state alone: each write of a running transaction offers the value
// named after the writer and the write's number ("v2.1" for t2's first),
// and the empty value; an ended transaction is offered its commit and
// rollback, which must be refused. Everything else, outcomes and
// invariants, is MvccRun's.
//
// Thread safety: one thread at a time, like every Run.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tla_explore/mvcc/mvcc_run.h"

namespace explore::mvcc {

struct MvccBounds {
  std::size_t transactions = 3;  // begun in all
  int keys = kKeyCount;          // k1 up to this one
  std::size_t operations = 2;    // reads and writes per transaction
};

class BoundedMvccRun final : public MvccRun {
 public:
  explicit BoundedMvccRun(const MvccBounds& bounds, PlantedFault fault = pfNone,
                          bool reclaim = false);

  std::vector<std::string> enabledSteps() const override;
  // Uniformly one of enabledSteps().
  std::string chooseStep(std::mt19937_64& random) override;
  // False, changing nothing, for a step that would pass a bound.
  bool apply(std::string_view line) override;
  // MvccRun's key and every transaction's reads and writes so far, which
  // bound what it may still do; marked when the last step broke an
  // invariant.
  std::string stateKey() const override;

 private:
  MvccBounds bounds_;
  std::vector<std::size_t> operations_;  // by identifier - 1
};

}  // namespace explore::mvcc
