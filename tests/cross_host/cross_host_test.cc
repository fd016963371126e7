// The coordinator against participant servers on three test hosts: every
// message crosses a real network stack, and a host that is cut off stays
// silent instead of refusing, so only the time-out ends the wait for it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "tests/cross_host/test_hosts.h"

namespace cross_host {
namespace {

using core::disttxn::DistributedTransaction;
using std::chrono::milliseconds;

constexpr int kHosts = 3;
constexpr const char* kPort = "7100";

// Shares one set of hosts and servers among the tests through static members, while each test gets
// a manager of its own. Suite setup leaves one of three states: skipReason_ set when the hosts
// cannot be had, setUpError_ set when a server does not start, or neither. SetUp() turns the first
// into a skip and the second into a failure for each test.
class CrossHostTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const std::optional<std::string> why = whyTestHostsUnavailable()) {
      skipReason_ = new std::string(*why);
      return;
    }
    try {
      // If this throws, hosts_ stays null, and the teardown's delete of it does nothing.
      hosts_ = new TestHosts(kHosts);
    } catch (const std::exception& error) {
      skipReason_ = new std::string(std::string("cannot make test hosts: ") + error.what());
      return;
    }
    try {
      startServers();
    } catch (const std::exception& error) {
      setUpError_ = new std::string(error.what());
    }
  }

  static void startServers() {
    for (int host = 1; host <= kHosts; ++host) {
      // Stored before its first line is checked, so the teardown also ends a server that failed to
      // start properly.
      servers_.push_back(
          hosts_->runOnHost(host, PARTICIPANT_SERVER_PATH,
                            {"--address", TestHosts::hostAddress(host), "--port", kPort}));
      // Waiting for this line keeps the tests from connecting too early. It also takes the line
      // out of the output, so the first nextLog() call gets a transaction's line.
      const std::optional<std::string> first = servers_.back()->readLine(std::chrono::seconds(10));
      if (!first || !first->starts_with("listening on")) {
        throw std::runtime_error("participant server on host " + std::to_string(host) +
                                 " did not start: " + first.value_or("(no output)"));
      }
    }
  }

  static void TearDownTestSuite() {
    servers_.clear();  // before the namespaces they run in go
    delete hosts_;
    hosts_ = nullptr;
    delete skipReason_;
    skipReason_ = nullptr;
    delete setUpError_;
    setUpError_ = nullptr;
  }

  void SetUp() override {
    if (skipReason_ != nullptr) {
      GTEST_SKIP() << *skipReason_;
    }
    if (setUpError_ != nullptr) {
      GTEST_FAIL() << *setUpError_;
    }
  }

  // A transaction of the coordinator's manager with one participant per host.
  std::shared_ptr<DistributedTransaction> beginOnEveryHost() {
    // Participants are keyed by node(host), "host1" to "host3", which is how the tests look them
    // up afterwards.
    auto txn = core::disttxn::beginTransaction(*manager_, "coordinator");
    for (int host = 1; host <= kHosts; ++host) {
      core::disttxn::addParticipant(*txn, node(host), TestHosts::hostAddress(host),
                                    std::stoi(kPort));
    }
    return txn;
  }

  static std::string node(int host) { return "host" + std::to_string(host); }

  // The next log line of host's server, or "" when none comes soon.
  static std::string nextLog(int host, milliseconds wait = milliseconds(2000)) {
    // Each call consumes a line, so a test must ask for the lines in the order the server writes
    // them. Hosts count from 1, the vector from 0.
    return servers_.at(static_cast<std::size_t>(host - 1))->readLine(wait).value_or("");
  }

  // For id 7 and "PREPARE" this gives "DISTTXN 7 PREPARE -> OK".
  static std::string logLine(std::uint64_t id, const std::string& op) {
    return "DISTTXN " + std::to_string(id) + " " + op + " -> OK";
  }

  std::shared_ptr<core::disttxn::DistTxnManager> manager_ = core::disttxn::newDistTxnManager();

  static inline std::string* skipReason_ = nullptr;
  static inline std::string* setUpError_ = nullptr;
  static inline TestHosts* hosts_ = nullptr;
  static inline std::vector<std::unique_ptr<testsupport::RunningProcess>> servers_;
};

TEST_F(CrossHostTest, AllHostsAgreeSoPrepareAndCommitSucceed) {
  const auto txn = beginOnEveryHost();
  {
    // The hosts' addresses are reachable only from the coordinator's namespace, so the calling
    // thread moves there for the two network calls and is back before the checks.
    const NetworkNamespaceScope coordinator(hosts_->coordinatorNamespace());
    ASSERT_TRUE(core::disttxn::prepare(*txn));
    ASSERT_TRUE(core::disttxn::commit(*txn));
  }
  EXPECT_EQ(txn->state, core::disttxn::dtsCommitted);
  for (int host = 1; host <= kHosts; ++host) {
    EXPECT_EQ(nextLog(host), logLine(txn->id, "PREPARE")) << node(host);
    EXPECT_EQ(nextLog(host), logLine(txn->id, "COMMIT")) << node(host);
    const auto& p = txn->participants.at(node(host));
    EXPECT_TRUE(p.prepared && p.committed && !p.aborted) << node(host);
  }
}

TEST_F(CrossHostTest, AHostCutOffFailsPrepareAfterTheTimeOutAndTheOthersRollBack) {
  // Cuts off the last host, number 3, so hosts 1 and 2 are the ones that answer. Nothing restores
  // the route afterwards: the host stays silent for the rest of the suite, so a test that needs
  // every host belongs before this one.
  constexpr int cut = kHosts;
  hosts_->cutOff(cut);
  const auto txn = beginOnEveryHost();
  // Measured on the steady clock, which a change of the system time does not move.
  const auto start = std::chrono::steady_clock::now();
  bool prepared = true;
  {
    const NetworkNamespaceScope coordinator(hosts_->coordinatorNamespace());
    prepared = core::disttxn::prepare(*txn);
  }
  const auto elapsed =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_FALSE(prepared);
  EXPECT_EQ(txn->state, core::disttxn::dtsAborted);
  // The silent host costs one whole time-out, no more than some slack.
  EXPECT_GE(elapsed, milliseconds(core::disttxn::kParticipantTimeoutMs - 100));
  EXPECT_LE(elapsed, milliseconds(core::disttxn::kParticipantTimeoutMs + 2500));
  for (int host = 1; host < cut; ++host) {
    EXPECT_EQ(nextLog(host), logLine(txn->id, "PREPARE")) << node(host);
    // Hosts that had agreed are told to roll back, which leaves prepared false and aborted true.
    EXPECT_EQ(nextLog(host), logLine(txn->id, "ROLLBACK")) << node(host);
    const auto& p = txn->participants.at(node(host));
    EXPECT_TRUE(!p.prepared && p.aborted) << node(host);
  }
  // A short wait is enough here, because prepare has already sat out the whole time-out.
  EXPECT_EQ(nextLog(cut, milliseconds(200)), "");
  const auto& silent = txn->participants.at(node(cut));
  // The silent host confirmed neither the prepare nor the rollback, so neither flag is set.
  EXPECT_TRUE(!silent.prepared && !silent.aborted);
}

}  // namespace
}  // namespace cross_host
