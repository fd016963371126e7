// participant_server started the way a careless supervisor starts it: with
// its standard descriptors closed, under a small soft descriptor limit, or
// under a thread limit. Each must still leave honest clients answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "testsupport/descriptors.h"
#include "testsupport/loopback_client.h"
#include "testsupport/participant_server_process.h"
#include "testsupport/running_process.h"

namespace {

using core::disttxn::sendDistTxnRpc;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testsupport::ParticipantServerProcess;
using testsupport::UniqueFd;

constexpr const char* kPrlimitProgram = "/usr/bin/prlimit";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// A loopback port that was free a moment ago, for a server whose standard
// output cannot tell its port.
std::uint16_t freePort() {
  const UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// The line of /proc/PID/limits that starts with name.
std::string limitLine(pid_t pid, const std::string& name) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with(name)) {
      return line;
    }
  }
  return "";
}

TEST(ParticipantServerHostileTest, StartedWithStandardDescriptorsClosedStillAnswers) {
  const std::uint16_t port = freePort();
  ASSERT_NE(port, 0);
  testsupport::ProcessOptions options;
  options.args = {"-c", R"(exec "$0" "$@" <&- >&- 2>&-)", PARTICIPANT_SERVER_PATH, "--port",
                  std::to_string(port)};
  testsupport::RunningProcess server("/bin/sh", options);
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  bool listening = false;
  while (!listening && steady_clock::now() < deadline) {
    listening = sendDistTxnRpc("127.0.0.1", port, 1, "PREPARE", 1000);
    if (!listening) {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  ASSERT_TRUE(listening) << "no answer on port " << port;
  int answered = 0;
  for (std::uint64_t id = 2; id <= 200; ++id) {
    answered += sendDistTxnRpc("127.0.0.1", port, id, "COMMIT", 2000) ? 1 : 0;
  }
  EXPECT_EQ(answered, 199);
}

TEST(ParticipantServerHostileTest, SoftDescriptorLimitIsRaisedToTheHardLimit) {
  if (::access(kPrlimitProgram, X_OK) != 0) {
    GTEST_SKIP() << "needs prlimit (Debian package util-linux)";
  }
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH, {},
                                  {kPrlimitProgram, "--nofile=64:4096"});
  EXPECT_TRUE(sendDistTxnRpc("127.0.0.1", server.port(), 1, "PREPARE", 2000));
  const std::string line = limitLine(server.pid(), "Max open files");
  EXPECT_NE(line.find(" 4096                 4096 "), std::string::npos) << line;
}

// Idle clients hold every thread the limit allows; fresh clients must still
// be answered, each taking the thread of one still waiting for its line.
TEST(ParticipantServerHostileTest, ThreadLimitCutsIdleConnectionsForFreshOnes) {
  if (::geteuid() != 0 || ::access(kPrlimitProgram, X_OK) != 0 || ::access(kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << "needs root, prlimit and setpriv to run the server as a user of its own "
                    "under a thread limit";
  }
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own threads do not fit a limit this small";
#endif
  // The limit counts every process of the user: a user id no other process
  // has (none of the system's, and one per test run) keeps it to this one.
  const std::string user = std::to_string(200'000 + ::getpid() % 100'000);
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH, {"--idle-timeout-ms", "60000"},
                                  {kSetpriv, "--reuid=" + user, "--regid=" + user, "--clear-groups",
                                   kPrlimitProgram, "--nproc=16"});
  std::vector<UniqueFd> idle;
  idle.reserve(20);
  for (int k = 0; k < 20; ++k) {
    idle.push_back(testsupport::connectToLoopback(server.port()));
  }
  std::this_thread::sleep_for(milliseconds(200));  // every idle one is accepted
  int answered = 0;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    answered += sendDistTxnRpc("127.0.0.1", server.port(), id, "PREPARE", 2000) ? 1 : 0;
  }
  EXPECT_EQ(answered, 40);
}

}  // namespace
