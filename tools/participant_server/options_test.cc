/*
 * Checks the option parser by handing parseOptions argument lists and comparing the resulting
 * fields or the exact error text, and checks defaultMaxConnections at chosen descriptor limits.
 * The tests share nothing and start no server. Because messages are compared word for word,
 * rewording one in the parser means changing its case here.
 */
#include "tools/participant_server/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace participant_server {
namespace {

TEST(OptionsTest, DefaultsListenOnLoopbackAtAnyPortAndAgreeToEverything) {
  const ParsedOptions parsed = parseOptions({});
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.address, "127.0.0.1");
  EXPECT_EQ(parsed.options.port, 0);
  // A default Answer is akOk with no delay, so this expects agreement.
  EXPECT_EQ(parsed.options.prepare, Answer{});
  EXPECT_EQ(parsed.options.commit, Answer{});
  EXPECT_EQ(parsed.options.rollback, Answer{});
  EXPECT_EQ(parsed.options.maxConnections, 0);
  EXPECT_EQ(parsed.options.idleTimeoutMs, 10'000);
  EXPECT_FALSE(parsed.options.help);
}

// With a reserve of 32, 64 gives (64 - 32) / 2 = 16. A limit of 20 lies below the reserve and gets
// the minimum of 1, while 1048576 would give 524272 and is held to 1000.
TEST(OptionsTest, DefaultConnectionCapStaysWellUnderTheDescriptorLimit) {
  EXPECT_EQ(defaultMaxConnections(1024), 496);
  EXPECT_EQ(defaultMaxConnections(64), 16);
  EXPECT_EQ(defaultMaxConnections(20), 1);
  EXPECT_EQ(defaultMaxConnections(1'048'576), 1000);
}

TEST(OptionsTest, ValuesComeAsTheNextArgumentOrAfterAnEqualsSign) {
  const ParsedOptions parsed =
      parseOptions({"--address", "0.0.0.0", "--port=65535", "--prepare", "refuse", "--commit=close",
                    "--rollback", "delay:250", "--max-connections", "3", "--idle-timeout-ms=1",
                    "--state-dir", "/var/lib/participant"});
  // Stops the test on an error, because parsing ends there and the later fields would only show
  // their defaults.
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.address, "0.0.0.0");
  EXPECT_EQ(parsed.options.port, 65535);
  EXPECT_EQ(parsed.options.prepare, Answer{.kind = akRefuse});
  EXPECT_EQ(parsed.options.commit, Answer{.kind = akClose});
  // The extra parentheses keep the comma between the two initializers from splitting the macro's
  // arguments.
  EXPECT_EQ(parsed.options.rollback, (Answer{.kind = akDelayedOk, .delayMs = 250}));
  EXPECT_EQ(parsed.options.maxConnections, 3);
  EXPECT_EQ(parsed.options.idleTimeoutMs, 1);
  EXPECT_EQ(parsed.options.stateDir, "/var/lib/participant");
  EXPECT_EQ(parseOptions({}).options.stateDir, "");
  EXPECT_EQ(parseOptions({"--commit", "silent"}).options.commit, Answer{.kind = akSilent});
  EXPECT_TRUE(parseOptions({"--help"}).options.help);
}

TEST(OptionsTest, BadArgumentsAreNamedInTheError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each list holds one mistake. Several sit just past a bound, such as 65536, 3600001 and 0 for a
  // count. "--port=" and "--port" differ on purpose: the first supplies an empty value that fails
  // as a port, the second has no value at all and fails before any check of it.
  const std::vector<Case> cases = {
      {{"--port", "65536"}, "invalid port '65536' (expected 0..65535)"},
      {{"--port", "-1"}, "invalid port '-1' (expected 0..65535)"},
      {{"--port=80x"}, "invalid port '80x' (expected 0..65535)"},
      {{"--port="}, "invalid port '' (expected 0..65535)"},
      {{"--address", "localhost"}, "invalid address 'localhost' (expected a dotted IPv4 address)"},
      {{"--prepare", "yes"},
       "invalid mode 'yes' for --prepare (expected ok, refuse, close, silent or delay:MS)"},
      {{"--commit", "delay:"},
       "invalid mode 'delay:' for --commit (expected ok, refuse, close, silent or delay:MS)"},
      {{"--rollback", "delay:3600001"},
       "invalid mode 'delay:3600001' for --rollback (expected ok, refuse, close, silent or "
       "delay:MS)"},
      {{"--max-connections", "0"}, "invalid value '0' for --max-connections (expected 1..1000000)"},
      {{"--max-connections=1000001"},
       "invalid value '1000001' for --max-connections (expected 1..1000000)"},
      {{"--idle-timeout-ms", "0"}, "invalid value '0' for --idle-timeout-ms (expected 1..3600000)"},
      {{"--state-dir="}, "invalid value '' for --state-dir (expected a directory)"},
      {{"--port"}, "option '--port' needs a value"},
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"7000"}, "unexpected argument '7000'"},
  };
  for (const Case& c : cases) {
    // Prints the first argument to identify a failing case, so every case needs at least one.
    EXPECT_EQ(parseOptions(c.args).error, c.error) << c.args.front();
  }
}

}  // namespace
}  // namespace participant_server
