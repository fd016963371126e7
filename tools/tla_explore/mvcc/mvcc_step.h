// The steps of the MVCC exploration as lines of text.
//
//   begin
//   read t<id> k<key>
//   write t<id> k<key> <value>      (the value "" writes an empty value)
//   commit t<id>
//   rollback t<id>
//
// Transactions are named by the identifier the manager hands out (t1 is the
// first one begun); keys are k1, k2 and k3. A value is one word without
// spaces; an empty value, which reads as absent, is spelled "".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/mvcc/mvcc.h"

namespace explore::mvcc {

inline constexpr int kKeyCount = 3;

enum StepKind : std::uint8_t { skBegin, skRead, skWrite, skCommit, skRollback };

struct MvccStep {
  StepKind kind = skBegin;
  core::mvcc::TxnId txn = 0;  // 0 for skBegin
  int key = 0;                // 1..kKeyCount for skRead and skWrite, else 0
  std::string value;          // skWrite only; empty for an empty value
};

// Parses one line. Throws std::invalid_argument for anything that is not a
// step: an unknown verb, a wrong number of words, a malformed or zero
// transaction name, a key outside k1..k3.
MvccStep parseStep(std::string_view line);

// The line that parseStep reads back as the same step.
std::string toString(const MvccStep& step);

// "k1", "k2", "k3": the key's name in the store and in step lines.
std::string keyName(int key);

}  // namespace explore::mvcc
