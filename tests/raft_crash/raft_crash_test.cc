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
// (RAFT_CRASH_SECONDS, 2 by default).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/raft/raft.h"
#include "testsupport/running_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class TempDirectory {
 public:
  TempDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/raft-crash-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the follower holds: term, vote, log length and last term.
struct Held {
  core::raft::Term term = 0;
  std::string vote;
  std::size_t length = 0;
  core::raft::Term lastTerm = 0;

  bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Held& held) {
  return out << "term " << held.term << " vote '" << held.vote << "' length " << held.length
             << " last term " << held.lastTerm;
}

Held heldIn(const std::string& directory) {
  const core::raft::StoredState stored = core::raft::WalStorage::open(directory)->state();
  return Held{stored.hardState.currentTerm, stored.hardState.votedFor, stored.log.size(),
              stored.log.empty() ? 0 : stored.log.back().term};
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
      last = held;
    }
  }
  return last;
}

std::chrono::milliseconds budget() {
  const char* seconds = std::getenv("RAFT_CRASH_SECONDS");
  return std::chrono::seconds(seconds != nullptr ? std::stoi(seconds) : 2);
}

TEST(RaftCrashTest, AKilledFollowerKeepsEverythingItReportedDurable) {
  const TempDirectory scratch;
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
    testsupport::RunningProcess follower(RAFT_CRASH_FOLLOWER_PATH, options);
    std::string output;
    const auto killAt =
        Clock::now() + milliseconds(std::uniform_int_distribution<int>(1, 40)(random));
    while (Clock::now() < killAt) {
      if (const std::optional<std::string> line = follower.readLine(milliseconds(1))) {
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
    }
    durable = found;
    if (HasFailure()) {
      break;
    }
  }
  EXPECT_GE(kills, 10U);
  EXPECT_GT(rounds, kills) << "the follower made progress between kills";
  RecordProperty("kills", static_cast<int>(kills));
  RecordProperty("rounds", static_cast<int>(rounds));
  RecordProperty("caughtMidRound", static_cast<int>(caughtMidRound));
}

}  // namespace
