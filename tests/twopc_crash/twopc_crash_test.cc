// Two-phase commit across real crashes: a coordinator process on a decision
// log and three participant_server processes with state directories, on
// loopback. The coordinator is killed with SIGKILL after each forced record
// in turn and at random moments in between (so after every kind of
// message), participants are killed and started again at random; at the end
// a last coordinator recovers, and every participant's state must agree:
// for each transaction the same outcome at all three, none left prepared,
// and every transaction the coordinator reported committed committed
// everywhere. Bounded in time (TWOPC_CRASH_SECONDS, 3 by default).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/disttxn/internal/wal_record_store.h"
#include "testsupport/running_process.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_directory.h"
#include "tools/participant_server/transaction_states.h"

namespace {

using Clock = std::chrono::steady_clock;
using participant_server::TransactionStates;
using participant_server::TxnOutcome;
using std::chrono::milliseconds;
using testsupport::RunningProcess;

}  // namespace

namespace participant_server {

void PrintTo(TxnOutcome outcome, std::ostream* out) {
  constexpr const char* kNames[] = {"unknown", "prepared", "committed", "rolled back"};
  *out << (outcome <= toRolledBack ? kNames[outcome] : "?");
}

}  // namespace participant_server

namespace {

testsupport::ProcessOptions withArgs(std::vector<std::string> args) {
  testsupport::ProcessOptions options;
  options.args = std::move(args);
  return options;
}

// A participant server on a state directory, on the same port across restarts.
class Participant {
 public:
  explicit Participant(std::string stateDir) : stateDir_(std::move(stateDir)) { start(); }

  void start() {
    process_ = std::make_unique<RunningProcess>(
        PARTICIPANT_SERVER_PATH,
        withArgs({"--port", std::to_string(port_), "--state-dir", stateDir_}));
    const std::string prefix = "listening on 127.0.0.1:";
    const std::optional<std::string> first = process_->readLine(std::chrono::seconds(10));
    if (!first || !first->starts_with(prefix)) {
      throw std::runtime_error("participant did not start: " + first.value_or("(no output)"));
    }
    port_ = static_cast<std::uint16_t>(std::stoul(first->substr(prefix.size())));
  }
  void kill() {
    process_->stop(SIGKILL);
    process_.reset();
  }
  void stop() {
    process_->stop(SIGTERM);
    process_.reset();
  }
  [[nodiscard]] bool up() const { return process_ != nullptr; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& stateDir() const { return stateDir_; }

 private:
  std::string stateDir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<RunningProcess> process_;
};

// What the coordinator processes said, over all their runs.
struct Reported {
  std::set<std::uint64_t> begun;
  std::set<std::uint64_t> committed;
  std::optional<std::size_t> unfinished;  // of the last run
  std::size_t runs = 0;
};

void readLine(const std::string& line, Reported& reported) {
  const auto number = [&line] { return std::stoull(line.substr(line.find(' ') + 1)); };
  if (line.starts_with("begun ")) {
    reported.begun.insert(number());
  } else if (line.starts_with("committed ")) {
    reported.committed.insert(number());
  } else if (line.starts_with("unfinished ")) {
    reported.unfinished = number();
  }
}

// Whether process pid has ended (a zombie, not yet waited for).
bool exited(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

std::string portList(const std::vector<std::unique_ptr<Participant>>& participants) {
  std::string list;
  for (const auto& participant : participants) {
    list += (list.empty() ? "" : ",") + std::to_string(participant->port());
  }
  return list;
}

TEST(TwoPcCrashTest, EveryParticipantAgreesAfterCrashesOfEveryone) {
  const char* setting = std::getenv("TWOPC_CRASH_SECONDS");
  const auto budget = std::chrono::seconds(setting != nullptr ? std::atoi(setting) : 3);
  const testsupport::TempDirectory directory("twopc-crash");
  const std::string logDir = directory.path() + "/coordinator";
  std::vector<std::unique_ptr<Participant>> participants;
  participants.reserve(3);
  for (int k = 0; k < 3; ++k) {
    participants.push_back(
        std::make_unique<Participant>(directory.path() + "/participant" + std::to_string(k)));
  }
  std::mt19937_64 random(20261221);
  Reported reported;
  std::uint64_t killAfterForced = 0;
  std::size_t killedAtRecords = 0;
  std::size_t killedAtRandom = 0;
  std::size_t participantKills = 0;
  const auto end = Clock::now() + budget;
  for (std::size_t round = 0; Clock::now() < end; ++round) {
    // Turn by turn: killed after the next forced record, at a random
    // moment, or left to finish.
    const std::size_t kind = round % 3;
    const std::uint64_t forced = kind == 0 ? (killAfterForced % 12) + 1 : 0;
    killAfterForced += kind == 0 ? 1 : 0;
    RunningProcess coordinator(
        TWOPC_CRASH_COORDINATOR_PATH,
        withArgs({logDir, portList(participants), "8", std::to_string(forced)}));
    const auto killAt =
        Clock::now() + milliseconds(std::uniform_int_distribution<int>(0, 40)(random));
    const bool participantFails = std::uniform_int_distribution<int>(0, 3)(random) == 0;
    Participant& victim = *participants[std::uniform_int_distribution<std::size_t>(0, 2)(random)];
    const auto victimAt =
        Clock::now() + milliseconds(std::uniform_int_distribution<int>(0, 30)(random));
    bool ended = false;
    while (!ended) {
      if (participantFails && victim.up() && Clock::now() >= victimAt) {
        victim.kill();
        ++participantKills;
      }
      if (kind == 1 && Clock::now() >= killAt) {
        ++killedAtRandom;
        break;
      }
      const std::optional<std::string> line = coordinator.readLine(milliseconds(2));
      if (line) {
        readLine(*line, reported);
      }
      ended = !line && exited(coordinator.pid());
    }
    const testsupport::ProcessResult rest = coordinator.stop(SIGKILL);
    killedAtRecords += kind == 0 && rest.exitStatus == 128 + SIGKILL ? 1 : 0;
    for (std::size_t at = 0; at < rest.out.size();) {
      const std::size_t lineEnd = rest.out.find('\n', at);
      if (lineEnd == std::string::npos) {
        break;
      }
      readLine(rest.out.substr(at, lineEnd - at), reported);
      at = lineEnd + 1;
    }
    ++reported.runs;
    if (!victim.up()) {
      victim.start();
    }
  }

  // Everyone up: a last coordinator recovers until nothing is left open
  // (what the last run reported was open before its own transactions).
  reported.unfinished.reset();
  for (int attempt = 0; attempt < 10 && reported.unfinished != 0U; ++attempt) {
    RunningProcess coordinator(TWOPC_CRASH_COORDINATOR_PATH,
                               withArgs({logDir, portList(participants), "0", "0"}));
    reported.unfinished.reset();
    while (const std::optional<std::string> line = coordinator.readLine(std::chrono::seconds(10))) {
      readLine(*line, reported);
    }
    coordinator.stop(SIGKILL);
  }
  ASSERT_EQ(reported.unfinished, 0U);

  std::vector<std::unique_ptr<TransactionStates>> states;
  for (const auto& participant : participants) {
    participant->stop();
    states.push_back(std::make_unique<TransactionStates>(
        core::disttxn::openWalRecordStore(participant->stateDir())));
  }
  for (const std::uint64_t id : reported.begun) {
    const TxnOutcome first = states[0]->outcome(id);
    for (std::size_t p = 0; p < states.size(); ++p) {
      const TxnOutcome outcome = states[p]->outcome(id);
      EXPECT_NE(outcome, participant_server::toPrepared) << "id " << id << " at p" << p;
      EXPECT_EQ(outcome, first) << "id " << id << " at p" << p;
      if (reported.committed.contains(id)) {
        EXPECT_EQ(outcome, participant_server::toCommitted) << "id " << id << " at p" << p;
      }
    }
  }
  std::printf(
      "%zu transactions begun, %zu committed, in %zu coordinator runs: %zu killed after a "
      "forced record, %zu at a random moment; %zu participant kills\n",
      reported.begun.size(), reported.committed.size(), reported.runs, killedAtRecords,
      killedAtRandom, participantKills);
  EXPECT_GT(reported.committed.size(), 0U);
  EXPECT_GT(killedAtRecords, 0U);
}

}  // namespace
