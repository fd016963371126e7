// participant_server at the end of its resources, as a real process under a
// real descriptor limit (set by prlimit before it starts): a flood of
// connections that send nothing must neither keep a new client from being
// answered nor make the server spin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "testsupport/descriptors.h"
#include "testsupport/loopback_client.h"
#include "testsupport/participant_server_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testsupport::ParticipantServerProcess;
using testsupport::UniqueFd;

constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr int kFlood = 150;  // idle connections, well past every cap below

// The CPU time that process pid has used so far, user and system.
milliseconds cpuTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends at the last ')': state is
  // field 3, utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) {
    fields >> skipped;
  }
  long long user = 0;
  long long system = 0;
  fields >> user >> system;
  return milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::vector<UniqueFd> idleConnections(std::uint16_t port, int count) {
  std::vector<UniqueFd> connections;
  connections.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    connections.push_back(testsupport::connectToLoopback(port));
  }
  return connections;
}

struct Case {
  const char* name;
  std::vector<std::string> serverArgs;
  std::string descriptorLimit;
  std::string expectedLogLine;  // a line the flood must have caused
  bool onlyOnce;                // the line opens a run, logged once for the flood
  bool exhaustsDescriptors;     // the server runs out of descriptors
};

// Names the case in test names and messages instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ParticipantServerLimitsTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParticipantServerLimitsTest, FloodOfIdleConnectionsLeavesANewClientAnswered) {
  if (::access(kPrlimit, X_OK) != 0) {
    GTEST_SKIP() << "needs prlimit (Debian package util-linux) to start the server under a limit";
  }
  const Case& c = GetParam();
#ifdef __SANITIZE_ADDRESS__
  // UndefinedBehaviorSanitizer, built in with it here, probes memory through
  // a pipe: with every descriptor taken it reports objects as invalid.
  if (c.exhaustsDescriptors) {
    GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
  }
#endif
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH, c.serverArgs,
                                  {kPrlimit, "--nofile=" + c.descriptorLimit});
  const std::vector<UniqueFd> flood = idleConnections(server.port(), kFlood);

  const auto start = steady_clock::now();
  EXPECT_TRUE(core::disttxn::sendDistTxnRpc("127.0.0.1", server.port(), 1, "PREPARE", 3000));
  EXPECT_LT(steady_clock::now() - start, milliseconds(2500));

  // Still under the flood, the server must be idle, not retrying at once.
  const milliseconds cpuBefore = cpuTime(server.pid());
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LT(cpuTime(server.pid()) - cpuBefore, milliseconds(150));

  const std::vector<std::string> log = server.stopAndReadLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "DISTTXN 1 PREPARE -> OK"), log.end());
  const auto times = std::count(log.begin(), log.end(), c.expectedLogLine);
  if (c.onlyOnce) {
    EXPECT_EQ(times, 1) << c.name;
  } else {
    EXPECT_GT(times, 0) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ParticipantServerLimitsTest,
    ::testing::Values(
        // The default cap for 128 descriptors is 48 connections: past it the
        // connection that waited longest for its request line makes room.
        Case{"DefaultCap",
             {},
             "128",
             "no request line yet, closed to make room for a new connection",
             false,
             false},
        // A cap above what the descriptors allow: accept fails for want of
        // descriptors, and a waiting connection is cut to free one.
        Case{"DescriptorsRunOut",
             {"--max-connections", "1000"},
             "64",
             "cannot accept a connection (Too many open files): connections waiting for their "
             "request line are closed to make room",
             true,
             true}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// When every connection at the cap is past its request line (held by silent),
// a new one is closed at once instead of waiting in the backlog for ever.
TEST(ParticipantServerCapTest, NewConnectionPastAFullCapOfHeldRequestsIsClosedAtOnce) {
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH,
                                  {"--max-connections", "2", "--prepare", "silent"});
  std::vector<UniqueFd> held;
  for (int k = 1; k <= 2; ++k) {
    held.push_back(testsupport::connectToLoopback(server.port()));
    ASSERT_TRUE(
        testsupport::sendAll(held.back().get(), "DISTTXN " + std::to_string(k) + " PREPARE\n"));
  }
  std::this_thread::sleep_for(milliseconds(200));  // both requests are read
  const auto start = steady_clock::now();
  EXPECT_FALSE(core::disttxn::sendDistTxnRpc("127.0.0.1", server.port(), 3, "COMMIT", 3000));
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  held.clear();  // the held clients give up
  std::vector<std::string> log;
  for (int ended = 0; ended < 2;) {
    const std::optional<std::string> line = server.nextLogLine(std::chrono::seconds(10));
    ASSERT_TRUE(line.has_value());
    log.push_back(*line);
    ended += line->ends_with("PREPARE -> not sent (client gone)") ? 1 : 0;
  }
  // The run of refusals ends at the first connection admitted after a quiet
  // second.
  std::this_thread::sleep_for(milliseconds(1100));
  EXPECT_TRUE(core::disttxn::sendDistTxnRpc("127.0.0.1", server.port(), 4, "COMMIT", 3000));
  const std::vector<std::string> rest = server.stopAndReadLog();
  log.insert(log.end(), rest.begin(), rest.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "at the limit of 2 connections, all past their request line: new "
                      "connections are closed at once"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "below the connection limit again: 1 connection was closed at once "
                      "meanwhile"),
            log.end());
}

}  // namespace
