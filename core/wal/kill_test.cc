// Kill -9 on the real file system: a child process appends and syncs and
// reports what is durable; it is killed with SIGKILL at random moments, and
// every record it reported durable must be there after a reopen, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <sstream>

#include "core/wal/testing/payload.h"
#include "core/wal/wal.h"
#include "testsupport/running_process.h"
#include "testsupport/temp_directory.h"

namespace core::wal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTestTime = std::chrono::seconds(4);
constexpr int kMaxKills = 400;
constexpr auto kFirstReportTimeout = std::chrono::milliseconds(2000);

std::uint64_t highestReported(const std::string& lines, std::uint64_t highest) {
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      highest = std::max<std::uint64_t>(highest, std::stoull(line));
    }
  }
  return highest;
}

TEST(KillTest, EveryRecordReportedDurableSurvivesSigkill) {
  const testsupport::TempDirectory dir("dbcore-wal");
  const auto path = dir.path() + "/wal";
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> lifetimeMs(0, 12);
  std::uint64_t durable = 0;
  int kills = 0;
  int tornTails = 0;
  std::uint64_t checkedBefore = 1;
  const auto end = Clock::now() + kTestTime;
  while (Clock::now() < end && kills < kMaxKills) {
    testsupport::ProcessOptions options;
    options.args = {path};
    testsupport::RunningProcess child(WAL_KILL_CHILD_PATH, options);
    // Most kills land while the child appends: the clock starts at its first
    // report (a slow start, as under a sanitizer, would otherwise use up the
    // whole lifetime). Every fourth lands anywhere from its start, in the
    // open and its recovery too.
    if (kills % 4 != 0) {
      if (const auto first = child.readLine(kFirstReportTimeout)) {
        durable = highestReported(*first, durable);
      }
    }
    const auto killAt = Clock::now() + std::chrono::milliseconds(lifetimeMs(random));
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now());
      if (left.count() <= 0) {
        break;
      }
      if (const auto line = child.readLine(left)) {
        durable = highestReported(*line, durable);
      }
    }
    const auto result = child.stop(SIGKILL);
    ASSERT_EQ(result.exitStatus, 128 + SIGKILL) << result.err;
    durable = highestReported(result.out, durable);
    ++kills;

    auto [wal, recovery] = openWal(path);
    tornTails += recovery.tailCut ? 1 : 0;
    ASSERT_GE(lastNumber(*wal), durable) << "after kill " << kills;
    // Records are only ever appended, so those checked after an earlier kill
    // stand; the ones since then are read back.
    std::uint64_t expected = checkedBefore;
    forEachRecord(
        *wal, checkedBefore, [&](std::uint64_t number, std::span<const std::uint8_t> payload) {
          EXPECT_EQ(number, expected);
          const auto want = testing::payloadOf(number);
          EXPECT_TRUE(std::equal(payload.begin(), payload.end(), want.begin(), want.end()))
              << "record " << number;
          ++expected;
          return true;
        });
    checkedBefore = expected;
  }
  std::printf("kill -9: %d kills, %llu records reported durable, %d torn tails cut\n", kills,
              static_cast<unsigned long long>(durable), tornTails);
  EXPECT_GE(kills, 10);
  EXPECT_GT(durable, 0U);
}

}  // namespace
}  // namespace core::wal
