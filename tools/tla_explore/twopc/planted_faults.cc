// The 2PC faults the tests plant. Two are reference-model rules that
// disagree with the coordinator. Two are decision logs that break presumed
// abort, planted in the store under the real log: one that does not sync a
// commit record (the decision goes out before it is forced), one whose
// records read back a begin as a commit (a recovery that presumes commit). Three are coordinators
// that read replies loosely, each taking for agreement an answer that the protocol makes a no; each
// is planted by handing the real coordinator the reply that such a reader acts on ("OK" on time),
// while the participant's record keeps the answer it gave. Only participants that answer nearly
// "OK", or "OK" too late, can tell those coordinators from the real one.
#include "tools/tla_explore/planted_faults.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/common/bytes.h"
#include "core/disttxn/internal/record_store.h"
#include "core/wal/memory_file_layer.h"
#include "tools/tla_explore/twopc/durable_run.h"
#include "tools/tla_explore/twopc/twopc_component.h"

namespace explore {
namespace {

using twopc::Bounds;
using twopc::ParticipantAnswer;
using twopc::Prediction;
using twopc::Step;
using twopc::TwoPhaseCommitRun;

enum TwoPcFault : std::uint8_t {
  // A compensating ROLLBACK counted as acknowledged whatever the answer.
  tfUnreachableRolledBack,
  // A refused COMMIT counted as acknowledged.
  tfRefusedCommitAccepted,
  // A reply line that starts with "OK" ("OKAY", "OK and more") agreed.
  tfOkPrefixAgrees,
  // Blank lines before the reply were skipped, so "OK" after one agreed.
  tfBlankLinesSkipped,
  // The reply was awaited past the time-out, so a late "OK" agreed.
  tfLateOkTaken,
  // The commit record is not synced before COMMIT goes out.
  tfDecisionSentBeforeForced,
  // Recovery takes every transaction begun and not decided for committed.
  tfRecoveryPresumesCommit,
};

// The kind byte of a decision log record (after its version byte).
constexpr std::size_t kKindByte = 1;

// A store under the real decision log that misbehaves as the fault says.
class FaultyStore : public core::disttxn::RecordStore {
 public:
  FaultyStore(std::unique_ptr<core::disttxn::RecordStore> store, TwoPcFault fault)
      : store_(std::move(store)), fault_(fault) {}

  std::vector<core::Bytes> recovered() override {
    std::vector<core::Bytes> records = store_->recovered();
    if (fault_ == tfRecoveryPresumesCommit) {
      for (core::Bytes& record : records) {
        if (record.size() > kKindByte && record[kKindByte] == 'B') {
          record[kKindByte] = 'C';
        }
      }
    }
    return records;
  }
  std::uint64_t append(const core::Bytes& record) override {
    const std::uint64_t ticket = store_->append(record);
    if (record.size() > kKindByte && record[kKindByte] == 'C') {
      lastCommit_ = ticket;
    }
    return ticket;
  }
  void sync(std::uint64_t ticket) override {
    if (!(fault_ == tfDecisionSentBeforeForced && ticket == lastCommit_)) {
      store_->sync(ticket);
    }
  }

 private:
  std::unique_ptr<core::disttxn::RecordStore> store_;
  TwoPcFault fault_;
  std::uint64_t lastCommit_ = 0;
};

class FaultyTwoPcRun : public TwoPhaseCommitRun {
 public:
  FaultyTwoPcRun(const Bounds& bounds, std::shared_ptr<twopc::RemoteNodes> remotes,
                 TwoPcFault fault)
      : TwoPhaseCommitRun(bounds, std::move(remotes)), fault_(fault) {}

 protected:
  Prediction predictOutcome(twopc::ModelTxn& txn, const Step& step) const override {
    Step believed = step;
    for (auto& [node, answers] : believed.answers) {
      if (fault_ == tfUnreachableRolledBack && answers.size() > 1) {
        answers[1] = twopc::paOk;
      }
      if (fault_ == tfRefusedCommitAccepted && step.verb == twopc::svCommit && !answers.empty()) {
        answers[0] = twopc::paOk;
      }
    }
    return TwoPhaseCommitRun::predictOutcome(txn, believed);
  }

  twopc::WireReply wireReply(ParticipantAnswer answer) const override {
    const bool misread =
        (fault_ == tfOkPrefixAgrees && (answer == twopc::paOkay || answer == twopc::paOkAndMore)) ||
        (fault_ == tfBlankLinesSkipped && answer == twopc::paBlankOk) ||
        (fault_ == tfLateOkTaken && answer == twopc::paLate);
    return misread ? twopc::wireReplyFor(twopc::paOk) : TwoPhaseCommitRun::wireReply(answer);
  }

 private:
  TwoPcFault fault_;
};

class FaultyTwoPhaseCommit : public twopc::TwoPhaseCommitComponent {
 public:
  explicit FaultyTwoPhaseCommit(TwoPcFault fault) : fault_(fault) {}

 protected:
  std::unique_ptr<Run> makeDurableRun(const Bounds& bounds, std::size_t crashes) const override {
    const TwoPcFault fault = fault_;
    return std::make_unique<twopc::DurableTwoPcRun>(
        bounds, crashes, remoteNodes(), [fault](std::shared_ptr<core::wal::MemoryFileLayer> disk) {
          return std::make_unique<FaultyStore>(twopc::openMemoryStore(std::move(disk)), fault);
        });
  }

  std::unique_ptr<TwoPhaseCommitRun> makeRun(const Bounds& bounds) const override {
    return std::make_unique<FaultyTwoPcRun>(bounds, remoteNodes(), fault_);
  }

 private:
  TwoPcFault fault_;
};

PlantedFault planted(std::string_view name, std::string_view description, TwoPcFault fault) {
  return {"2pc", name, description,
          [fault] { return std::make_unique<FaultyTwoPhaseCommit>(fault); }};
}

}  // namespace

std::vector<PlantedFault> twopcPlantedFaults() {
  return {
      planted("unreachable-rolled-back", "a compensating ROLLBACK counts whatever the answer",
              tfUnreachableRolledBack),
      planted("refused-commit-accepted", "a refused COMMIT counts as acknowledged",
              tfRefusedCommitAccepted),
      planted("ok-prefix-agrees", "a reply line that starts with OK counts as agreement",
              tfOkPrefixAgrees),
      planted("blank-lines-skipped", "blank lines before the reply are skipped",
              tfBlankLinesSkipped),
      planted("late-ok-taken", "an OK that comes after the time-out counts as agreement",
              tfLateOkTaken),
      planted("decision-sent-before-forced",
              "with a decision log, COMMIT goes out before the commit record is synced",
              tfDecisionSentBeforeForced),
      planted("recovery-presumes-commit",
              "with a decision log, recovery commits a transaction begun and never decided",
              tfRecoveryPresumesCommit),
  };
}

}  // namespace explore
