// participant_server run as a user runs it: a process on a loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "testsupport/descriptors.h"
#include "testsupport/loopback_client.h"
#include "testsupport/participant_server_process.h"
#include "testsupport/running_process.h"
#include "testsupport/subprocess.h"

namespace {

using core::disttxn::sendDistTxnRpc;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testsupport::exchange;
using testsupport::ParticipantServerProcess;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::resetOnClose;
using testsupport::RunningProcess;
using testsupport::runProcess;
using testsupport::UniqueFd;

UniqueFd connectTo(std::uint16_t port) { return testsupport::connectToLoopback(port); }

// ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper: the
// calling test runs on with the failure recorded.
void sendAll(int fd, const std::string& bytes) { ASSERT_TRUE(testsupport::sendAll(fd, bytes)); }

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
  // Bad arguments end with 2, while a failure to start, such as a port in use, ends with 1.
  EXPECT_EQ(run.exitStatus, 2);
}

TEST(ParticipantServerTest, PortInUseExitsOneWithTheReason) {
  // Stays alive to the end of the test, since its listening socket is what makes the second bind
  // fail: on Linux, SO_REUSEADDR does not let a socket bind to a port that another listens on.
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
  // ROLLBACK gets no mode here and so shows the default, a plain OK.
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH,
                                  {"--prepare", "delay:100", "--commit", "refuse"});
  // Taken before the request is sent, so the measured time covers the whole 100 ms delay.
  const auto start = steady_clock::now();
  EXPECT_TRUE(sendDistTxnRpc("127.0.0.1", server.port(), 3, "PREPARE", 2000));
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));
  EXPECT_FALSE(sendDistTxnRpc("127.0.0.1", server.port(), 3, "COMMIT", 2000));
  // Sent raw to end the line with CR LF: the CR must be gone before parseRequest, which refuses a
  // trailing one.
  EXPECT_EQ(exchange(server.port(), "DISTTXN 3 ROLLBACK\r\n"), "OK\n");
  EXPECT_EQ(server.stopAndReadLog(),
            (std::vector<std::string>{"DISTTXN 3 PREPARE -> OK", "DISTTXN 3 COMMIT -> NO",
                                      "DISTTXN 3 ROLLBACK -> OK"}));
}

TEST(ParticipantServerTest, MalformedRequestsAreRefusedAndLoggedEscaped) {
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH, {});
  EXPECT_EQ(exchange(server.port(), "HELLO\n"), "NO\n");
  EXPECT_EQ(exchange(server.port(), "DISTTXN 1 commit\x1b[2J\n"), "NO\n");
  // Neither this request nor the next has a line end. The 100 bytes are refused all the same, with
  // only the first 64 in the log; the 9 bytes of the next count as no request line and get no
  // answer.
  EXPECT_EQ(exchange(server.port(), std::string(100, 'A')), "NO\n");
  EXPECT_EQ(exchange(server.port(), "DISTTXN 1"), "");
  EXPECT_EQ(server.stopAndReadLog(),
            (std::vector<std::string>{"malformed request \"HELLO\" -> NO",
                                      "malformed request \"DISTTXN 1 commit\\x1b[2J\" -> NO",
                                      "malformed request \"" + std::string(64, 'A') + "\" -> NO",
                                      "connection closed before a request line"}));
}

TEST(ParticipantServerTest, HeldConnectionDoesNotHoldUpOthers) {
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH, {"--prepare", "silent"});
  const UniqueFd held = connectTo(server.port());
  sendAll(held.get(), "DISTTXN 1 PREPARE\n");
  EXPECT_TRUE(sendDistTxnRpc("127.0.0.1", server.port(), 2, "COMMIT", 2000));
  // Transaction 1 has no outcome yet and therefore no line, so the first line belongs to 2.
  EXPECT_EQ(server.nextLogLine(std::chrono::seconds(10)), "DISTTXN 2 COMMIT -> OK");
}

// The log line of a request tells what happened to it, written once that is
// known: an answer cut by a stop, a client that went away or a connection
// closed on purpose is never logged as answered.
TEST(ParticipantServerTest, LogLineTellsTheOutcome) {
  // The 60000 ms delay outlasts the test, so a PREPARE here ends only through its client or the
  // stop; the 300 ms limit is for a connection that sends no request line.
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH,
                                  {"--prepare", "delay:60000", "--commit", "close", "--rollback",
                                   "silent", "--idle-timeout-ms", "300"});
  {
    const UniqueFd client = connectTo(server.port());
    sendAll(client.get(), "DISTTXN 1 PREPARE\n");
    std::this_thread::sleep_for(milliseconds(100));  // the request is read
    // Only sets how the socket closes; the close itself comes at the end of the block, after the
    // pause, since an earlier reset could discard the request unread.
    resetOnClose(client.get());
  }
  EXPECT_EQ(server.nextLogLine(std::chrono::seconds(10)),
            "DISTTXN 1 PREPARE -> not sent (client gone)");
  EXPECT_EQ(exchange(server.port(), "DISTTXN 2 COMMIT\n"), "");
  EXPECT_EQ(server.nextLogLine(std::chrono::seconds(10)), "DISTTXN 2 COMMIT -> closed");
  EXPECT_EQ(exchange(server.port(), "DISTTXN 3 ROLLBACK\n"), "");  // ends its side: gives up
  EXPECT_EQ(server.nextLogLine(std::chrono::seconds(10)),
            "DISTTXN 3 ROLLBACK -> not sent (client gone)");
  const UniqueFd idle = connectTo(server.port());
  EXPECT_EQ(server.nextLogLine(std::chrono::seconds(10)), "no request line within 300 ms, closed");

  const UniqueFd delayed = connectTo(server.port());
  sendAll(delayed.get(), "DISTTXN 4 PREPARE\n");
  const UniqueFd silent = connectTo(server.port());
  sendAll(silent.get(), "DISTTXN 5 ROLLBACK\n");
  std::this_thread::sleep_for(milliseconds(200));  // both requests are read
  std::vector<std::string> cut = server.stopAndReadLog();
  // Each connection has its own thread, so the order of the two lines is not fixed; sorting puts 4
  // before 5.
  std::sort(cut.begin(), cut.end());
  EXPECT_EQ(cut, (std::vector<std::string>{"DISTTXN 4 PREPARE -> cut by stop",
                                           "DISTTXN 5 ROLLBACK -> cut by stop"}));
}

TEST(ParticipantServerTest, LogReaderThatGoesAwayNeitherStopsNorKillsTheServer) {
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH, {});
  server.closeLog();  // as `participant_server | head -n 1` does after the first line
  for (std::uint64_t id = 1; id <= 20; ++id) {
    EXPECT_TRUE(sendDistTxnRpc("127.0.0.1", server.port(), id, "PREPARE", 2000)) << id;
  }
  const ProcessResult end = server.stop();
  EXPECT_EQ(end.exitStatus, 0);
  // The exact match shows that the broken pipe is reported once, although 20 requests were
  // answered.
  EXPECT_EQ(end.err,
            "participant_server: the log cannot be written (Broken pipe); serving goes on "
            "without it\n");
}

TEST(ParticipantServerTest, LogReaderThatDoesNotReadNeverDelaysAnAnswer) {
  // Far more log than the pipe and the log's queue hold together.
  constexpr std::uint64_t kRequests = 6000;
  // A line such as "DISTTXN 1000 PREPARE -> OK" takes 27 bytes with its line end, so a 64 KiB
  // pipe, the usual Linux size, holds about 2400 and the queue 1024 more: well below 6000.
  ParticipantServerProcess server(PARTICIPANT_SERVER_PATH, {});
  std::uint64_t agreed = 0;
  for (std::uint64_t id = 1; id <= kRequests; ++id) {
    agreed += sendDistTxnRpc("127.0.0.1", server.port(), id, "PREPARE", 2000) ? 1 : 0;
  }
  EXPECT_EQ(agreed, kRequests);
  const std::vector<std::string> log = server.stopAndReadLog();
  std::uint64_t logged = 0;
  std::uint64_t dropped = 0;
  for (const std::string& line : log) {
    if (line.starts_with("DISTTXN ")) {
      ++logged;
    } else if (line.starts_with("(")) {
      // A line that opens with a parenthesis carries the number of lines dropped; stoull stops at
      // the first character after the digits, so "(25 ..." adds 25.
      dropped += std::stoull(line.substr(1));
    }
  }
  // Without a drop the sum below could hold although the log had never overflowed; together the
  // two checks show that the overflow happened and that its count is exact.
  EXPECT_GT(dropped, 0U);
  EXPECT_EQ(logged + dropped, kRequests);
}

TEST(ParticipantServerTest, StopsCleanlyOnSigint) {
  ProcessOptions options;
  options.args = {"--port", "0"};
  RunningProcess server(PARTICIPANT_SERVER_PATH, options);
  // Waits until the server listens, as it blocks SIGINT before that and reads it from a signalfd;
  // sent too early, the signal would end the process by its default action. It also takes the
  // first line out of the output compared below.
  ASSERT_TRUE(server.readLine(std::chrono::seconds(10)).value_or("").starts_with("listening on"));
  const ProcessResult run = server.stop(SIGINT);
  EXPECT_EQ(run.out, "stopping on SIGINT\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
