// participant_server run as a user runs it: a process on a loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "testsupport/descriptors.h"
#include "testsupport/participant_server_process.h"
#include "testsupport/running_process.h"
#include "testsupport/subprocess.h"

namespace {

using core::disttxn::sendDistTxnRpc;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testsupport::ParticipantServerProcess;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunningProcess;
using testsupport::runProcess;
using testsupport::UniqueFd;

// Sends bytes over a new connection, ends the sending side, and returns
// everything the server writes back before it closes the connection.
std::string exchange(std::uint16_t port, const std::string& bytes) {
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "(no connection)";
  }
  ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(socket.get(), SHUT_WR);
  std::string reply;
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  return reply;
}

TEST(ParticipantServerTest, HelpPrintsTheUsageAndExitsZero) {
  ProcessOptions options;
  options.args = {"--help"};
  const ProcessResult run = runProcess(PARTICIPANT_SERVER_PATH, options);
  EXPECT_TRUE(run.out.starts_with("Usage: participant_server [--address ADDR] [--port PORT]\n"));
  EXPECT_NE(run.out.find("delay:MS"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(ParticipantServerTest, BadArgumentsExitTwoWithTheReasonOnStandardError) {
  ProcessOptions options;
  options.args = {"--prepare", "maybe"};
  const ProcessResult run = runProcess(PARTICIPANT_SERVER_PATH, options);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "participant_server: invalid mode 'maybe' for --prepare (expected ok, refuse, close, "
            "silent or delay:MS)\nTry 'participant_server --help' for more information.\n");
  EXPECT_EQ(run.exitStatus, 2);
}

TEST(ParticipantServerTest, PortInUseExitsOneWithTheReason) {
  ParticipantServerProcess first(PARTICIPANT_SERVER_PATH, {});
  ProcessOptions options;
  options.args = {"--port", std::to_string(first.port())};
  const ProcessResult run = runProcess(PARTICIPANT_SERVER_PATH, options);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "participant_server: cannot listen on 127.0.0.1:" +
                         std::to_string(first.port()) + ": Address already in use\n");
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(ParticipantServerTest, AnswersEachOperationAsItsModeSays) {
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH,
                                  {"--prepare", "delay:100", "--commit", "refuse"});
  const auto start = steady_clock::now();
  EXPECT_TRUE(sendDistTxnRpc("127.0.0.1", server.port(), 3, "PREPARE", 2000));
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));
  EXPECT_FALSE(sendDistTxnRpc("127.0.0.1", server.port(), 3, "COMMIT", 2000));
  EXPECT_EQ(exchange(server.port(), "DISTTXN 3 ROLLBACK\r\n"), "OK\n");
  EXPECT_EQ(server.stopAndReadLog(),
            (std::vector<std::string>{"DISTTXN 3 PREPARE -> OK after 100 ms",
                                      "DISTTXN 3 COMMIT -> NO", "DISTTXN 3 ROLLBACK -> OK"}));
}

TEST(ParticipantServerTest, MalformedRequestsAreRefusedAndLoggedEscaped) {
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH, {});
  EXPECT_EQ(exchange(server.port(), "HELLO\n"), "NO\n");
  EXPECT_EQ(exchange(server.port(), "DISTTXN 1 commit\x1b[2J\n"), "NO\n");
  EXPECT_EQ(exchange(server.port(), std::string(100, 'A')), "NO\n");
  EXPECT_EQ(exchange(server.port(), "DISTTXN 1"), "");
  EXPECT_EQ(server.stopAndReadLog(),
            (std::vector<std::string>{"malformed request \"HELLO\" -> NO",
                                      "malformed request \"DISTTXN 1 commit\\x1b[2J\" -> NO",
                                      "malformed request \"" + std::string(64, 'A') + "\" -> NO",
                                      "connection closed before a request line"}));
}

TEST(ParticipantServerTest, SilentConnectionDoesNotHoldUpOthersAndStopEndsIt) {
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH, {"--prepare", "silent"});
  std::string heldReply = "(not ended)";
  std::thread held([&] { heldReply = exchange(server.port(), "DISTTXN 1 PREPARE\n"); });
  EXPECT_EQ(server.nextLogLine(std::chrono::seconds(10)), "DISTTXN 1 PREPARE -> no answer");
  EXPECT_TRUE(sendDistTxnRpc("127.0.0.1", server.port(), 2, "COMMIT", 2000));
  EXPECT_EQ(server.nextLogLine(std::chrono::seconds(10)), "DISTTXN 2 COMMIT -> OK");
  EXPECT_EQ(server.stopAndReadLog(), std::vector<std::string>{});
  held.join();
  EXPECT_EQ(heldReply, "");
}

TEST(ParticipantServerTest, StopsCleanlyOnSigint) {
  ProcessOptions options;
  options.args = {"--port", "0"};
  RunningProcess server(PARTICIPANT_SERVER_PATH, options);
  ASSERT_TRUE(server.readLine(std::chrono::seconds(10)).value_or("").starts_with("listening on"));
  const ProcessResult run = server.stop(SIGINT);
  EXPECT_EQ(run.out, "stopping on SIGINT\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
