// The version chain rule on published histories, broken in each way a
// commit could break it, and held by what real commits publish.
#include "tools/tla_explore/mvcc/version_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/bytes.h"

namespace explore::mvcc {
namespace {

TEST(VersionChainTest, EachVersionButTheLastIsSupersededByTheNextWriter) {
  struct Case {
    PublishedHistory history;
    std::string problem;  // empty: the rule holds
  };
  // In the last case k1 keeps the rule and k2 breaks it, so the check must go on past a key
  // without a problem.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"k1", {{1, 0}}}}, ""},
      {{{"k1", {{1, 3}, {3, 5}, {5, 0}}}, {"k2", {{2, 0}}}}, ""},
      {{{"k1", {{1, 0}, {3, 0}}}}, "k1: t1's version is live, the next version is t3's"},
      {{{"k1", {{1, 4}, {3, 0}}}},
       "k1: t1's version is superseded by t4, the next version is t3's"},
      {{{"k1", {{1, 3}, {3, 3}}}}, "k1: the last version, t3's, is superseded by t3"},
      {{{"k1", {{1, 0}}}, {"k2", {{2, 7}}}}, "k2: the last version, t2's, is superseded by t7"},
  };
  for (const Case& c : cases) {
    // value_or turns "no problem" into the empty string that the table uses for it.
    EXPECT_EQ(versionChainProblem(c.history).value_or(""), c.problem) << c.problem;
  }
}

TEST(VersionChainTest, CommitsOfOneKeyInTurnFormAChain) {
  const auto manager = core::mvcc::newTxnManager(30000);
  // Each round commits before the next begins, so no write meets a concurrent one and the writers
  // are t1, t2 and t3.
  for (int round = 0; round < 3; ++round) {
    const auto txn = core::mvcc::beginTxn(*manager, 0);
    ASSERT_TRUE(core::mvcc::write(*manager, *txn, "k1", core::bytesOf("v")));
    ASSERT_TRUE(core::mvcc::commit(*manager, *txn));
  }
  const PublishedHistory history = publishedHistory(*manager);
  // t1's version was superseded by t2, t2's by t3, and t3's is still live, hence the 0.
  EXPECT_EQ(history.at("k1"), (std::vector<PublishedVersion>{{1, 2}, {2, 3}, {3, 0}}));
  EXPECT_EQ(versionChainProblem(history), std::nullopt);
}

}  // namespace
}  // namespace explore::mvcc
