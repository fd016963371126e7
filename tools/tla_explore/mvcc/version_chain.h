// The published history of every key, and the rule it keeps: commits of a
// key follow one another, so each published version but the last was
// superseded by the writer of the version after it, and the last is live.
// A commit that left a replaced version live (two live versions), marked
// the wrong one, or marked the newest would break it.
//
// Thread safety: publishedHistory reads the manager without its lock, so
// no operation may run on it meanwhile; the rest are pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/mvcc/mvcc.h"

namespace explore::mvcc {

struct PublishedVersion {
  core::mvcc::TxnId writer = 0;
  core::mvcc::TxnId supersededBy = 0;  // 0 while live

  bool operator==(const PublishedVersion&) const = default;
};

// Each key's published versions in commit order.
using PublishedHistory = std::map<std::string, std::vector<PublishedVersion>>;

PublishedHistory publishedHistory(const core::mvcc::TxnManager& manager);

// What breaks the rule ("k1: t2's version is superseded by t5, the next
// version is t4's"), or nothing.
std::optional<std::string> versionChainProblem(const PublishedHistory& history);

}  // namespace explore::mvcc
