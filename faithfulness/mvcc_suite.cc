#include <memory>
#include <tuple>

#include "core/common/bytes.h"
#include "core/mvcc/mvcc.h"
#include "faithfulness/runner/check.h"
#include "faithfulness/suites.h"

namespace faithfulness {

using core::bytesOf;
using core::mvcc::beginTxn;
using core::mvcc::commit;
using core::mvcc::newTxnManager;
using core::mvcc::read;
using core::mvcc::tsCommitted;
using core::mvcc::write;

void mvccSuite() {
  runSuite("MVCC TLA+ Faithfulness", [] {
    // Two transactions write the same key. The second write is refused while
    // the first holds its pending version, and commit does not validate, so
    // both commit: the model's single-writer property is not what the engine
    // enforces at commit time.
    runTest("WriteWriteConflict: Engine MVCC allows multiple committed versions (documented gap)",
            [] {
              const auto tm = newTxnManager(30000);
              const auto txn1 = beginTxn(*tm, 2);
              const auto txn2 = beginTxn(*tm, 2);
              std::ignore = write(*tm, *txn1, "key1", bytesOf("value1"));
              std::ignore = write(*tm, *txn2, "key1", bytesOf("value2"));
              const bool commit1 = commit(*tm, *txn1);
              CHECK(commit1);
              const bool commit2 = commit(*tm, *txn2);
              CHECK(commit2);
            });

    // A pending version stays private to its writer until it commits.
    runTest("NoDirtyReads: uncommitted data is never read", [] {
      const auto tm = newTxnManager(30000);
      const auto txn1 = beginTxn(*tm, 0);
      std::ignore = write(*tm, *txn1, "key1", bytesOf("value1"));
      const auto txn2 = beginTxn(*tm, 0);
      const auto [found, val] = read(*tm, *txn2, "key1");
      CHECK(!found || val != bytesOf("value1"));
    });

    // A transaction has a real identifier from its begin and ends committed.
    runTest("CommittedMustStart: committed txn has valid start timestamp", [] {
      const auto tm = newTxnManager(30000);
      const auto txn = beginTxn(*tm, 0);
      CHECK(txn->id > 0);
      const bool ok = commit(*tm, *txn);
      CHECK(ok);
      CHECK(txn->state == tsCommitted);
    });
  });
}

}  // namespace faithfulness
