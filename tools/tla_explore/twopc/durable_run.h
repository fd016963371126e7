// One schedule of the 2PC exploration with a decision log (setting
// decision-log 1): the real coordinator logging into the write-ahead log on
// its in-memory file layer, which knows what was synced, crashed (from the
// layer's crash image) and restarted, against participants that
// crash and come back. What each participant acknowledged is what counts:
// it is read from the messages it actually received and the answers it gave.
//
// Steps, besides begin, add, prepare, commit and rollback (twopc_step.h; a
// prepare or commit names each remote node's answers, ok or refuse, and a
// participant that is down answers nothing):
//   crash NODE              the remote node goes down: it keeps what it
//                           acknowledged and answers nothing
//   restart NODE            it comes back
//   kill coordinator        the coordinator's process dies and starts again
//                           on what it had written, then runs recover()
//   power-off coordinator   its machine dies: only what was synced is left;
//                           restarted the same way
//   recover                 recover() again, as a restarted coordinator does
//                           once a participant is back
// Transactions of a coordinator that died can no longer be operated on.
//
// Invariants after every step:
//   AgreedOutcome      no participant acknowledges both COMMIT and ROLLBACK
//                      of one transaction, and no two participants of one
//                      acknowledge different ones;
//   RecoveryFinishes   once a recover() finished everything an earlier run
//                      left open, every participant that acknowledged
//                      PREPARE of an earlier transaction also acknowledged
//                      COMMIT when any participant did, and otherwise one of
//                      the two, unless a power-off lost every trace of the
//                      transaction (its begin record was never synced);
//   UniqueIdentifiers  no identifier is handed out twice, across restarts;
//   NoDescriptorLeft   a step leaves as many sockets open as it found.
//
// Thread safety: as TwoPhaseCommitRun.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "core/disttxn/internal/record_store.h"
#include "core/wal/memory_file_layer.h"
#include "tools/tla_explore/component.h"
#include "tools/tla_explore/twopc/twopc_choices.h"
#include "tools/tla_explore/twopc/twopc_run.h"

namespace explore::twopc {

// Opens the coordinator's record store, a write-ahead log on the disk in
// memory; planted faults open a store that misbehaves.
using StoreOpener = std::function<std::unique_ptr<core::disttxn::RecordStore>(
    std::shared_ptr<core::wal::MemoryFileLayer>)>;

// The log's directory on the disk in memory.
inline constexpr const char* kDecisionLogDirectory = "/decisions";

std::unique_ptr<core::disttxn::RecordStore> openMemoryStore(
    std::shared_ptr<core::wal::MemoryFileLayer> disk);

class DurableTwoPcRun : public Run {
 public:
  DurableTwoPcRun(const Bounds& bounds, std::size_t crashes, std::shared_ptr<RemoteNodes> remotes,
                  StoreOpener openStore = openMemoryStore);
  DurableTwoPcRun(const DurableTwoPcRun&) = delete;
  DurableTwoPcRun& operator=(const DurableTwoPcRun&) = delete;

  std::vector<std::string> enabledSteps() const override;
  bool apply(std::string_view line) override;
  std::optional<Violation> check() const override;
  std::string stateKey() const override;

 private:
  // One transaction as the explorer tracks it.
  struct Tracked {
    std::shared_ptr<core::disttxn::DistributedTransaction> txn;  // null once its coordinator died
    std::uint64_t id = 0;
    std::set<std::string> nodes;  // the nodes added
  };

  void restartCoordinator(bool powerOff);
  void runRecovery();
  // Plans every remote node's answers (a down one answers nothing), runs
  // act, and records what each acknowledged.
  template <typename Act>
  void exchange(const Step* step, Act&& act);
  [[nodiscard]] std::vector<std::string> operationSteps(std::size_t index) const;
  [[nodiscard]] std::optional<Violation> checkAgreedOutcome() const;
  [[nodiscard]] std::optional<Violation> checkRecoveryFinishes() const;

  Bounds bounds_;
  std::size_t crashesLeft_;
  std::shared_ptr<RemoteNodes> remotes_;
  std::vector<std::string> remoteNodes_;
  StoreOpener openStore_;
  std::shared_ptr<core::wal::MemoryFileLayer> disk_ =
      std::make_shared<core::wal::MemoryFileLayer>();
  std::shared_ptr<core::disttxn::DistTxnManager> manager_;
  std::vector<Tracked> txns_;  // t1 first
  std::set<std::string> down_;
  // By transaction id and node: the operations it acknowledged.
  std::map<std::uint64_t, std::map<std::string, std::set<std::string>>> acknowledged_;
  std::set<std::uint64_t> forgotten_;  // lost by a power-off before any trace was synced
  std::uint64_t finishedBelow_ = 0;    // recovery finished every earlier transaction below it
  std::optional<std::string> duplicateId_;
  std::size_t socketsBefore_ = 0;
  std::size_t socketsAfter_ = 0;
};

}  // namespace explore::twopc
