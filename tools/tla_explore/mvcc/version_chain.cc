/*
 * Copies who wrote and who superseded each version of each key out of a transaction manager, then
 * judges that copy alone. The judging needs no manager, so it also works on histories written by
 * hand. It walks the keys in map order and returns the first break it meets.
 */
#include "tools/tla_explore/mvcc/version_chain.h"

namespace explore::mvcc {
namespace {

std::string versionOf(core::mvcc::TxnId writer) {
  return "t" + std::to_string(writer) + "'s version";
}

}  // namespace

PublishedHistory publishedHistory(const core::mvcc::TxnManager& manager) {
  PublishedHistory history;
  for (const auto& [key, versions] : manager.versions) {
    std::vector<PublishedVersion>& published = history[key];
    for (const auto& version : versions) {
      const core::mvcc::TxnId writer = version->txnId;
      const core::mvcc::TxnId supersededBy = version->supersededBy;
      published.push_back({writer, supersededBy});
    }
  }
  return history;
}

std::optional<std::string> versionChainProblem(const PublishedHistory& history) {
  for (const auto& [key, versions] : history) {
    // Adding to i instead of subtracting from size() keeps an empty list from wrapping the
    // unsigned bound.
    for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
      if (versions[i].supersededBy != versions[i + 1].writer) {
        return key + ": " + versionOf(versions[i].writer) +
               (versions[i].supersededBy == 0
                    ? " is live"
                    : " is superseded by t" + std::to_string(versions[i].supersededBy)) +
               ", the next version is t" + std::to_string(versions[i + 1].writer) + "'s";
      }
    }
    // For {1, 3}, {3, 3} the loop finds the link right; only this check sees that the last version
    // is not live.
    if (!versions.empty() && versions.back().supersededBy != 0) {
      return key + ": the last version, t" + std::to_string(versions.back().writer) +
             "'s, is superseded by t" + std::to_string(versions.back().supersededBy);
    }
  }
  return std::nullopt;
}

}  // namespace explore::mvcc
