// A durable Raft follower across real crashes: raft_crash_follower runs on
// a directory of the real file system and is killed with SIGKILL at random
// moments, again and again; after each kill the test opens the directory
// itself. What the follower had printed as durable (after a flush, so after
// its sync) must all be there, and what follows it can only be a prefix of
// the next round's writes. A kill loses nothing the kernel already holds
// (the crash images of the in-memory file layer test lost unsynced writes,
// in core/raft/wal_storage_test.cc); this shows that nothing reported
// lives only in the process, and that the open reads what a process killed
// in the middle of its writes leaves on a real file system. Bounded in time
// (RAFT_CRASH_SECONDS, 2 by default). A second run has the follower take
// snapshots, so that kills land in its compactions too (the snapshot file's
// rename, the dropped segments).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/raft/raft.h"
#include "testsupport/running_process.h"
#include "testsupport/temp_directory.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the follower holds: term, vote, last log index (the log's length
// without snapshots), last term and the snapshot's index.
struct Held {
  core::raft::Term term = 0;
  std::string vote;
  std::size_t length = 0;
  core::raft::Term lastTerm = 0;
  core::raft::LogIndex snapshot = 0;

  bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Held& held) {
  return out << "term " << held.term << " vote '" << held.vote << "' length " << held.length
             << " last term " << held.lastTerm << " snapshot " << held.snapshot;
}

Held heldIn(const std::string& directory) {
  const core::raft::StoredState stored = core::raft::WalStorage::open(directory)->state();
  return Held{stored.hardState.currentTerm, stored.hardState.votedFor,
              stored.snapshot.index + stored.log.size(),
              stored.log.empty() ? stored.snapshot.term : stored.log.back().term,
              stored.snapshot.index};
}

// The last "state ..." line of output, if any.
std::optional<Held> lastState(const std::string& output) {
  std::optional<Held> last;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    Held held;
    if (words >> word && word == "state" &&
        words >> held.term >> held.vote >> held.length >> held.lastTerm) {
      if (!(words >> held.snapshot)) {
        held.snapshot = 0;
      }
      last = held;
    }
  }
  return last;
}

std::chrono::milliseconds budget() {
  const char* seconds = std::getenv("RAFT_CRASH_SECONDS");
  return std::chrono::seconds(seconds != nullptr ? std::stoi(seconds) : 2);
}

// Runs the follower on a directory and kills it again and again until the
// budget is spent, checking after each kill what the directory holds.
void killAgainAndAgain(bool snapshots) {
  const testsupport::TempDirectory scratch("raft-crash");
  const std::string directory = scratch.path() + "/n2";
  std::mt19937_64 random(20261221);
  Held durable;  // what the last check found; the next run starts from it
  std::size_t kills = 0;
  std::size_t rounds = 0;
  std::size_t caughtMidRound = 0;
  const auto end = Clock::now() + budget();
  while (Clock::now() < end) {
    testsupport::ProcessOptions options;
    options.args = {directory};
    if (snapshots) {
      options.args.emplace_back("snapshots");
    }
    testsupport::RunningProcess follower(RAFT_CRASH_FOLLOWER_PATH, options);
    std::string output;
    // Every other kill waits for the follower's first report and comes 1
    // to 40 ms after it, so that kills land in its rounds however long a
    // start takes (a sanitizer build on a busy machine can take longer to
    // start than the longest delay); the others come 1 to 40 ms after the
    // start, in the open and its recovery too.
    const bool afterFirstReport = kills % 2 == 1;
    const auto delay = milliseconds(std::uniform_int_distribution<int>(1, 40)(random));
    auto killAt = afterFirstReport ? end : Clock::now() + delay;
    while (Clock::now() < killAt) {
      if (const std::optional<std::string> line = follower.readLine(milliseconds(1))) {
        if (afterFirstReport && output.empty()) {
          killAt = Clock::now() + delay;
        }
        output += *line + '\n';
      }
    }
    const testsupport::ProcessResult rest = follower.stop(SIGKILL);
    ASSERT_EQ(rest.exitStatus, 128 + SIGKILL) << rest.err;
    output += rest.out;
    ++kills;
    const Held reported = lastState(output).value_or(durable);
    rounds += reported.term - durable.term;
    const Held found = heldIn(directory);
    if (found.term == reported.term) {
      EXPECT_EQ(found, reported) << "after kill " << kills;
    } else {
      // The round after the last report was under way: its vote comes
      // first, then perhaps the cut and the entries.
      ++caughtMidRound;
      EXPECT_EQ(found.term, reported.term + 1) << "after kill " << kills;
      EXPECT_EQ(found.vote, found.term % 2 == 1 ? "n1" : "n3") << "after kill " << kills;
      EXPECT_GE(found.length + 2, reported.length) << "after kill " << kills;
      EXPECT_LE(found.length, reported.length + 3) << "after kill " << kills;
      // The snapshot comes after the round's flush, before its report.
      EXPECT_GE(found.snapshot, reported.snapshot) << "after kill " << kills;
    }
    durable = found;
    if (testing::Test::HasFailure()) {
      break;
    }
  }
  EXPECT_GE(kills, 10U);
  // How many rounds fit between kills depends on the machine's load; that
  // the follower made progress at all (the kills after a first report see
  // at least that round) is what keeps the checks above from passing on an
  // empty directory.
  EXPECT_GT(rounds, 0U) << "the follower made progress between kills";
  if (snapshots) {
    EXPECT_GT(durable.snapshot, 0U) << "the follower took snapshots";
  }
  testing::Test::RecordProperty("kills", static_cast<int>(kills));
  testing::Test::RecordProperty("rounds", static_cast<int>(rounds));
  testing::Test::RecordProperty("caughtMidRound", static_cast<int>(caughtMidRound));
}

TEST(RaftCrashTest, AKilledFollowerKeepsEverythingItReportedDurable) { killAgainAndAgain(false); }

// Every kill, in a compaction too, leaves the snapshot the follower
// reported (or a later one) and every entry after it.
TEST(RaftCrashTest, AKilledFollowerThatTakesSnapshotsKeepsThemAndTheLogAfterThem) {
  killAgainAndAgain(true);
}

}  // namespace
