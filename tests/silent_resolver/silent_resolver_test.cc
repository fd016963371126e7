// The participant request on a test host whose resolver never answers: the
// request to a host name gives up at its time-out and leaves no thread or
// descriptor behind once the resolver gives up too; callers that hammer the
// silent resolver start one lookup per name and no more lookups than the
// cap; and a literal address needs no resolver at all, hammer or not. The probe
// (silent_resolver_probe.cc) runs inside the host and reports; this test makes the host and reads
// the report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/disttxn/internal/host_lookup.h"
#include "tests/cross_host/test_hosts.h"

namespace cross_host {
namespace {

constexpr int kTimeoutMs = 300;
// The callers of each of the probe's hammers.
constexpr int kProbeCallers = 16;
// The resolver's own time-out: the lookup that the request abandons ends
// after it (with the default options it would take 10 s).
constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";

// The resolv.conf that `ip netns exec` puts in place for one namespace,
// removed again when this goes.
class NamespaceResolvConf {
 public:
  NamespaceResolvConf(const std::string& namespaceName, const std::string& text)
      : directory_("/etc/netns/" + namespaceName) {
    ::mkdir("/etc/netns", 0755);
    ::mkdir(directory_.c_str(), 0755);
    std::ofstream file(directory_ + "/resolv.conf");
    file << text;
    written_ = static_cast<bool>(file.flush());
  }
  NamespaceResolvConf(const NamespaceResolvConf&) = delete;
  NamespaceResolvConf& operator=(const NamespaceResolvConf&) = delete;
  ~NamespaceResolvConf() {
    ::unlink((directory_ + "/resolv.conf").c_str());
    ::rmdir(directory_.c_str());
    ::rmdir("/etc/netns");  // only when no other namespace has files there
  }

  [[nodiscard]] bool written() const { return written_; }

 private:
  std::string directory_;
  bool written_ = false;
};

TEST(SilentResolverTest, HostNameLookupsStayBoundedAndLeaveNothingBehind) {
  if (const std::optional<std::string> why = whyTestHostsUnavailable()) {
    GTEST_SKIP() << *why;
  }
  std::unique_ptr<TestHosts> hosts;
  try {
    hosts = std::make_unique<TestHosts>(1);
  } catch (const std::exception& error) {
    GTEST_SKIP() << "cannot make a test host: " << error.what();
  }
  const NamespaceResolvConf resolvConf(hosts->hostNamespace(1), kResolvConf);
  ASSERT_TRUE(resolvConf.written());

  const auto probe = hosts->runOnHost(1, SILENT_RESOLVER_PROBE_PATH, {std::to_string(kTimeoutMs)});
  std::map<std::string, std::string> report;
  while (const std::optional<std::string> line = probe->readLine(std::chrono::seconds(30))) {
    std::istringstream fields(*line);
    std::string key;
    fields >> key >> report[key];
  }
  const testsupport::ProcessResult end = probe->stop();
  ASSERT_EQ(end.exitStatus, 0) << end.err;

  EXPECT_EQ(report["name_result"], "false");
  const int elapsed = std::stoi(report.at("name_elapsed_ms"));
  EXPECT_GE(elapsed, kTimeoutMs - 1);
  EXPECT_LT(elapsed, kTimeoutMs + 200);
  EXPECT_EQ(report["settled_threads_left"], "0") << "after " << report["settled_ms"] << " ms";
  EXPECT_EQ(report["settled_descriptors_left"], "0") << "after " << report["settled_ms"] << " ms";

  // One name asked for again and again is looked up once at a time.
  EXPECT_LE(std::stoi(report.at("one_name_max_threads")), 1);
  EXPECT_GE(std::stoi(report.at("one_name_lookups")), 1);
  EXPECT_LE(std::stoi(report.at("one_name_lookups")), 2);
  // New names stop at the cap: the callers past it are turned away, and the
  // descriptors are the lookups' and the callers' own.
  const auto cap = static_cast<int>(core::disttxn::kMaxHostLookupsInFlight);
  EXPECT_LE(std::stoi(report.at("many_names_max_threads")), cap);
  EXPECT_GT(std::stoi(report.at("many_names_refused")), 0);
  EXPECT_LE(std::stoi(report.at("many_names_max_descriptors")), 2 * cap + kProbeCallers);
  // A literal address neither waits for the lookups nor is refused for them.
  EXPECT_GT(std::stoi(report.at("literal_requests")), 10);
  EXPECT_EQ(report["literal_failures"], "0");
  EXPECT_LT(std::stoi(report.at("literal_max_elapsed_ms")), 1000);

  EXPECT_EQ(report["final_threads_left"], "0") << "after " << report["final_ms"] << " ms";
  EXPECT_EQ(report["final_descriptors_left"], "0") << "after " << report["final_ms"] << " ms";
  EXPECT_EQ(report["hosts_file_result"], "true");
}

}  // namespace
}  // namespace cross_host
