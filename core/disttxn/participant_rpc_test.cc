// The participant request against real peers on the loopback interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "core/disttxn/internal/connect.h"
#include "loopback/scripted_participant.h"
#include "testsupport/descriptors.h"

namespace core::disttxn {
namespace {

using loopback::ceHold;
using loopback::ceReset;
using loopback::LoopbackListener;
using loopback::RefusingPort;
using loopback::ScriptedReply;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kTimeoutMs = 2000;

// The cast drops fractions, so 299.9 ms counts as 299 and a lower-bound check of 300 cannot pass
// early.
milliseconds elapsedSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// Every call must close its socket on every path: each test ends with as
// many descriptors open as it began with (its listeners gone by then).
class ParticipantRpcTest : public ::testing::Test {
 protected:
  void SetUp() override { descriptorsBefore_ = testsupport::openDescriptorCount(); }
  // Runs after the test body's locals are destroyed, so listeners and sockets declared there have
  // already closed their descriptors when the count is taken.
  void TearDown() override {
    EXPECT_EQ(testsupport::openDescriptorCount(), descriptorsBefore_) << "a descriptor leaked";
  }

 private:
  std::size_t descriptorsBefore_ = 0;
};

TEST_F(ParticipantRpcTest, RequestIsOneLineWithTheDecimalIdAndTheOperation) {
  const LoopbackListener listener([](const std::string&) { return ScriptedReply{"OK\n"}; });
  EXPECT_TRUE(sendDistTxnRpc("127.0.0.1", listener.port(), 1, "COMMIT", kTimeoutMs));
  EXPECT_TRUE(sendDistTxnRpc("localhost", listener.port(),
                             std::numeric_limits<std::uint64_t>::max(), "PREPARE", kTimeoutMs));
  const std::vector<std::string> requests = listener.requests();
  // Fatal on a mismatch, because the indexing below would otherwise run past the end.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0], "DISTTXN 1 COMMIT\n");
  // 8 bytes for "DISTTXN " with its space, 1 for the identifier, 1 for the space, 6 for COMMIT and
  // 1 for the LF: no CR and no terminating NUL is sent.
  EXPECT_EQ(requests[0].size(), 17U);
  EXPECT_EQ(requests[1], "DISTTXN 18446744073709551615 PREPARE\n");
}

TEST_F(ParticipantRpcTest, OnlyAReplyLineThatTrimsToOkAgrees) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool agreed;
  };
  // Sized for the last two cases. "OK" and 999,999 blanks fill the 1,000,001 bytes that are kept,
  // so the X is byte 1,000,002 and is never seen. With one blank fewer the X is byte 1,000,001,
  // stays in the reply and spoils it.
  const std::string blanks999999(999'999, ' ');
  const std::vector<Case> cases = {
      {"LF", {"OK\n"}, true},
      {"CR LF", {"OK\r\n"}, true},
      {"lone CR, then more", {"OK\rmore\n"}, true},
      {"lone CR, then close", {"OK\r"}, true},
      {"blanks and tabs around", {"  OK\t\n"}, true},
      {"every trimmed blank", {" \t\v\fOK\f\v\t \r\n"}, true},
      {"later lines are not read", {"OK\nNO\n"}, true},
      {"lower case", {"ok\n"}, false},
      {"exclamation mark", {"OK!\n"}, false},
      {"more text on the line", {"OK and more\n"}, false},
      {"blank inside", {"O K\n"}, false},
      {"empty line", {"\n"}, false},
      {"close without a reply", {""}, false},
      {"OK without a line end, then close", {"OK"}, false},
      {"OK without a line end, then reset", {"OK", ceReset}, false},
      {"reset without a reply", {"", ceReset}, false},
      {"over-long reply", {std::string(2'000'000, 'A')}, false},
      // The reply is cut after byte 1,000,001 and compared as it stands.
      {"OK and blanks up to the cut", {"OK" + blanks999999 + "X\n"}, true},
      {"text just inside the cut", {"OK" + blanks999999.substr(1) + "X\n"}, false},
  };
  for (const Case& c : cases) {
    // Each case gets a listener of its own, so bytes left unread by one case cannot reach the
    // next. The handler refers to c, which outlives the listener.
    const LoopbackListener listener([&c](const std::string&) { return c.reply; });
    EXPECT_EQ(sendDistTxnRpc("127.0.0.1", listener.port(), 7, "PREPARE", kTimeoutMs), c.agreed)
        << c.name;
  }
}

TEST_F(ParticipantRpcTest, PortWithoutListenerFailsWellWithinTheTimeout) {
  const RefusingPort refusing;
  const auto start = steady_clock::now();
  EXPECT_FALSE(sendDistTxnRpc("127.0.0.1", refusing.port(), 1, "PREPARE", 5000));
  // A refused connection has to be reported as soon as it is known. The bound is a fifth of the
  // time-out, so waiting the time-out out would fail here.
  EXPECT_LT(elapsedSince(start), milliseconds(1000));
}

TEST_F(ParticipantRpcTest, HostThatDoesNotResolveFailsWithoutWaiting) {
  const auto start = steady_clock::now();
  // The .invalid domain is reserved and never resolves, so the result does not depend on which
  // names exist on the network.
  EXPECT_FALSE(sendDistTxnRpc("no-such-participant.invalid", 7000, 1, "PREPARE", 5000));
  EXPECT_FALSE(sendDistTxnRpc("", 7000, 1, "PREPARE", 5000));
  // One bound covers both calls together and is half of a single time-out, so neither of them can
  // have waited its time out.
  EXPECT_LT(elapsedSince(start), milliseconds(2500));
}

TEST_F(ParticipantRpcTest, ParticipantThatNeverAnswersFailsAfterTheTimeout) {
  constexpr int timeoutMs = 300;
  const LoopbackListener listener([](const std::string&) { return ScriptedReply{"", ceHold}; });
  const auto start = steady_clock::now();
  EXPECT_FALSE(sendDistTxnRpc("127.0.0.1", listener.port(), 1, "PREPARE", timeoutMs));
  const milliseconds elapsed = elapsedSince(start);
  // The lower bound shows that the call really waited for a reply instead of failing early. The
  // upper one allows a second for scheduling delays on a busy machine.
  EXPECT_GE(elapsed, milliseconds(timeoutMs));
  EXPECT_LT(elapsed, milliseconds(timeoutMs + 1000));
}

// "OK" is all there is until the time-out, but without its line end it is
// no reply: the reader must not take what it has for the line.
TEST_F(ParticipantRpcTest, OkWithoutALineEndHeldPastTheTimeoutIsANo) {
  constexpr int timeoutMs = 300;
  const LoopbackListener listener([](const std::string&) { return ScriptedReply{"OK", ceHold}; });
  const auto start = steady_clock::now();
  EXPECT_FALSE(sendDistTxnRpc("127.0.0.1", listener.port(), 1, "PREPARE", timeoutMs));
  // Separates this case from "OK" followed by a close, which is also a no but is known at once:
  // here the connection stays open, so only the time-out can end the read.
  EXPECT_GE(elapsedSince(start), milliseconds(timeoutMs));
}

TEST_F(ParticipantRpcTest, ParticipantThatAnswersSlowlyWithinTheTimeoutAgrees) {
  const LoopbackListener listener([](const std::string&) {
    // The pause leaves the socket without data when the reader first looks, so the call must wait
    // for it; 100 ms against a time-out of 1000 leaves a wide margin.
    std::this_thread::sleep_for(milliseconds(100));
    return ScriptedReply{"OK\n"};
  });
  EXPECT_TRUE(sendDistTxnRpc("127.0.0.1", listener.port(), 1, "PREPARE", 1000));
}

TEST_F(ParticipantRpcTest, PortOutsideTheTcpRangeIsRefusedWithoutConnecting) {
  const LoopbackListener listener([](const std::string&) { return ScriptedReply{"OK\n"}; });
  // The first three would reach the listener if the port were truncated.
  const std::int64_t port = listener.port();
  // For a listener on port 40000 the first three are 105536, -25536 and 4295007296, which all
  // become 40000 when cut to 16 bits. Then come the values just outside 1 to 65535, and the two
  // ends of the 64-bit type.
  const std::vector<std::int64_t> outOfRange = {port + 65536,
                                                port - 65536,
                                                port + (std::int64_t{1} << 32),
                                                0,
                                                -1,
                                                65536,
                                                std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max()};
  for (const std::int64_t candidate : outOfRange) {
    EXPECT_FALSE(sendDistTxnRpc("127.0.0.1", candidate, 1, "PREPARE", kTimeoutMs)) << candidate;
  }
  // A false result alone could also come from a failed exchange; no recorded request shows that
  // the listener was never asked.
  EXPECT_TRUE(listener.requests().empty());
}

TEST_F(ParticipantRpcTest, HostWithANulByteIsRefusedWithoutConnecting) {
  const LoopbackListener listener([](const std::string&) { return ScriptedReply{"OK\n"}; });
  // The explicit length of 18 keeps the NUL and the text after it: 9 characters, the NUL and 8
  // more. Without it the string would end at the NUL and hold the listener's plain address, which
  // would agree. Code that reads the host as a C string would see that same address.
  EXPECT_FALSE(sendDistTxnRpc(std::string("127.0.0.1\0.example", 18), listener.port(), 1, "PREPARE",
                              kTimeoutMs));
  EXPECT_TRUE(listener.requests().empty());
}

TEST_F(ParticipantRpcTest, ConnectLeavesTheSocketBlockingAndConnected) {
  const LoopbackListener listener([](const std::string&) { return ScriptedReply{"OK\n"}; });
  const testsupport::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(connectWithTimeout(socket.get(), "127.0.0.1", listener.port(), kTimeoutMs));
  // Later reads and writes on the descriptor depend on its mode, so a connect that switches to
  // non-blocking to apply its time-out has to switch back before it returns.
  EXPECT_EQ(::fcntl(socket.get(), F_GETFL) & O_NONBLOCK, 0);
  // A host that cannot be resolved gives false even on a valid descriptor, which the test's own
  // UniqueFd still closes.
  EXPECT_FALSE(connectWithTimeout(socket.get(), "no-such-participant.invalid", 7000, kTimeoutMs));
}

}  // namespace
}  // namespace core::disttxn
