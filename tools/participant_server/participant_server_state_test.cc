// participant_server --state-dir as a real process killed with SIGKILL and
// started again on the same directory: it answers from what it kept.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "testsupport/running_process.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_directory.h"

namespace {

using core::disttxn::sendDistTxnRpc;

// The server on a state directory, with its port read from its first line.
struct StatefulServer {
  // Port 0 has the kernel choose a free port, and the listening line, printed once the socket
  // listens, tells which. Reading it here also leaves the request lines as the next ones for
  // readLine.
  explicit StatefulServer(const std::string& stateDir)
      : process(PARTICIPANT_SERVER_PATH, [&] {
          testsupport::ProcessOptions options;
          options.args = {"--port", "0", "--state-dir", stateDir};
          return options;
        }()) {
    const std::string prefix = "listening on 127.0.0.1:";
    const std::optional<std::string> first = process.readLine(std::chrono::seconds(10));
    // Throws because a constructor cannot use the fatal ASSERT macros.
    if (!first || !first->starts_with(prefix)) {
      throw std::runtime_error("no listening line: " + first.value_or("(none)"));
    }
    port = static_cast<std::uint16_t>(std::stoul(first->substr(prefix.size())));
  }
  bool ask(std::uint64_t id, const std::string& op) const {
    return sendDistTxnRpc("127.0.0.1", port, id, op, 3000);
  }

  testsupport::RunningProcess process;
  std::uint16_t port = 0;
};

TEST(ParticipantServerStateTest, AnswersFromItsStateAfterBeingKilled) {
  // Declared outside the block so that the directory outlives the first server and the second
  // finds the same path.
  const testsupport::TempDirectory directory("participant");
  {
    StatefulServer server(directory.path() + "/state");
    EXPECT_TRUE(server.ask(5, "PREPARE"));
    EXPECT_TRUE(server.ask(5, "COMMIT"));
    EXPECT_TRUE(server.ask(6, "PREPARE"));
    EXPECT_TRUE(server.ask(6, "ROLLBACK"));
    EXPECT_TRUE(server.ask(7, "PREPARE"));
    // SIGKILL cannot be caught, so no shutdown step runs: what the second server knows was stored
    // while the first was still answering. Transaction 7 is left prepared, with no outcome.
    server.process.stop(SIGKILL);
  }
  StatefulServer restarted(directory.path() + "/state");
  struct Row {
    std::uint64_t id;
    const char* op;
    bool agree;
    std::string logLine;
  };
  // For 5 and 6, repeating the kept outcome is agreed to and the opposite one is refused with the
  // reason; 7 can still take its first outcome.
  const std::vector<Row> table = {
      {5, "COMMIT", true, "DISTTXN 5 COMMIT -> OK"},
      {5, "ROLLBACK", false, "DISTTXN 5 ROLLBACK -> NO (already committed)"},
      {6, "ROLLBACK", true, "DISTTXN 6 ROLLBACK -> OK"},
      {6, "COMMIT", false, "DISTTXN 6 COMMIT -> NO (already rolled back)"},
      {7, "COMMIT", true, "DISTTXN 7 COMMIT -> OK"},  // prepared before the kill
  };
  for (const Row& row : table) {
    EXPECT_EQ(restarted.ask(row.id, row.op), row.agree) << row.logLine;
    // One line is read per answer, so each is matched with its own request; an empty optional
    // fails the comparison.
    EXPECT_EQ(restarted.process.readLine(std::chrono::seconds(10)), row.logLine);
  }
}

TEST(ParticipantServerStateTest, AStateDirectoryThatCannotBeOpenedEndsItWithTheReason) {
  const testsupport::TempDirectory directory("participant");
  testsupport::ProcessOptions options;
  // A path below a regular file can be no directory.
  options.args = {"--state-dir", PARTICIPANT_SERVER_PATH + std::string("/state")};
  const testsupport::ProcessResult run = testsupport::runProcess(PARTICIPANT_SERVER_PATH, options);
  EXPECT_EQ(run.exitStatus, 1);
  // The state is opened before the listener and the log, so no listening line comes out.
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("participant_server: cannot open the state in ")) << run.err;
}

}  // namespace
