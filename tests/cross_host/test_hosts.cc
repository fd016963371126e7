/*
 * Builds a small network from Linux network namespaces by running the ip program: a coordinator
 * namespace with a bridge, and one namespace per host, joined to the bridge by a veth pair. The
 * constructor first clears away namespaces of dead processes, then adds its own and notes each
 * name once it exists, so deleteAll() can undo a half-built network as well as a whole one.
 * Programs enter a host through "ip netns exec", while the calling thread enters a namespace
 * through NetworkNamespaceScope, which must end on the thread that began it.
 */
#include "tests/cross_host/test_hosts.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testsupport/subprocess.h"

namespace cross_host {
namespace {

constexpr std::string_view kPrefix = "dbcore-xhost-";
constexpr std::string_view kCoordinatorAddress = "10.231.0.1";

// Tries the system directories before those in PATH; the first executable match wins.
std::optional<std::string> findIpProgram() {
  std::vector<std::string> directories = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread changes it.
  if (const char* path = std::getenv("PATH")) {
    std::stringstream entries(path);
    for (std::string entry; std::getline(entries, entry, ':');) {
      directories.push_back(entry);
    }
  }
  for (const std::string& directory : directories) {
    const std::string candidate = directory + "/ip";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

testsupport::ProcessOptions withArgs(std::vector<std::string> args) {
  testsupport::ProcessOptions options;
  options.args = std::move(args);
  return options;
}

// The process id in the name keeps parallel runs apart and lets isLeftOver() find the owner:
// process 4321 names its second host "dbcore-xhost-4321-host2".
std::string namespaceName(const std::string& role) {
  return std::string(kPrefix) + std::to_string(::getpid()) + "-" + role;
}

// True iff name is one of ours whose process is gone.
bool isLeftOver(const std::string& name) {
  if (!name.starts_with(kPrefix)) {
    return false;
  }
  // atoi stops at the dash, so "4321-host2" gives 4321, and text without a leading number gives 0.
  // The test for a positive id matters because kill treats 0 and negative values as process
  // groups.
  const pid_t pid = std::atoi(name.c_str() + kPrefix.size());
  // Signal 0 only asks whether the process exists. ESRCH alone means that it is gone; a permission
  // error would mean that it still runs.
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // The stream buffers the text, so a value that the kernel rejects shows up only at the flush.
  if (!file.flush()) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace

std::optional<std::string> whyTestHostsUnavailable() {
  if (::geteuid() != 0) {
    return "test hosts are network namespaces, which only root can make";
  }
  if (!findIpProgram()) {
    return "test hosts need the ip program (Debian package iproute2)";
  }
  return std::nullopt;
}

TestHosts::TestHosts(int hostCount) : ipProgram_(findIpProgram().value_or("ip")) {
  const testsupport::ProcessResult list =
      testsupport::runProcess(ipProgram_, withArgs({"netns", "list"}));
  std::stringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    // The list can show an id after the name, so the name ends at the first space, or at the
    // line's end when there is none.
    const std::string name = line.substr(0, line.find(' '));
    if (isLeftOver(name)) {
      // The exit status is ignored, so a leftover that cannot be deleted does not stop the setup.
      testsupport::runProcess(ipProgram_, withArgs({"netns", "delete", name}));
    }
  }
  // A constructor that throws gets no destructor call, so the handler has to remove what was
  // already made.
  try {
    const std::string coordinator = namespaceName("coordinator");
    ip({"netns", "add", coordinator});
    namespaces_.push_back(coordinator);
    ip({"-n", coordinator, "link", "add", "br0", "type", "bridge"});
    ip({"-n", coordinator, "addr", "add", std::string(kCoordinatorAddress) + "/24", "dev", "br0"});
    ip({"-n", coordinator, "link", "set", "br0", "up"});
    ip({"-n", coordinator, "link", "set", "lo", "up"});
    for (int host = 1; host <= hostCount; ++host) {
      const std::string name = namespaceName("host" + std::to_string(host));
      ip({"netns", "add", name});
      namespaces_.push_back(name);
      const std::string port = "veth" + std::to_string(host);
      // The pair's far end is created directly inside the host's namespace, so every host can call
      // its own end eth0 while the bridge side has veth1, veth2 and so on.
      ip({"-n", coordinator, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
          name});
      ip({"-n", coordinator, "link", "set", port, "master", "br0", "up"});
      ip({"-n", name, "addr", "add", hostAddress(host) + "/24", "dev", "eth0"});
      ip({"-n", name, "link", "set", "eth0", "up"});
      ip({"-n", name, "link", "set", "lo", "up"});
    }
  } catch (...) {
    deleteAll();
    throw;
  }
}

TestHosts::~TestHosts() { deleteAll(); }

// The last number is 10 plus the host's: host 1 ends in 11, host 3 in 13. That keeps hosts clear
// of the coordinator, which ends in 1.
std::string TestHosts::hostAddress(int host) { return "10.231.0." + std::to_string(10 + host); }

std::unique_ptr<testsupport::RunningProcess> TestHosts::runOnHost(
    int host, const std::string& program, const std::vector<std::string>& args) const {
  testsupport::ProcessOptions options = withArgs({"netns", "exec", hostNamespace(host), program});
  options.args.insert(options.args.end(), args.begin(), args.end());
  return std::make_unique<testsupport::RunningProcess>(ipProgram_, options);
}

void TestHosts::cutOff(int host) const {
  {
    // A strict reverse-path filter would also drop the coordinator's ARP
    // requests once no route leads back to it; the host would then be
    // reported unreachable within seconds instead of staying silent.
    const NetworkNamespaceScope inside(hostNamespace(host));
    // The settings under /proc/sys/net are those of the namespace the thread is in, hence the
    // scope. The kernel applies the stricter of "all" and the interface's own value, so both must
    // be 0.
    writeFile("/proc/sys/net/ipv4/conf/all/rp_filter", "0");
    writeFile("/proc/sys/net/ipv4/conf/eth0/rp_filter", "0");
  }
  // A /32 route is more specific than the /24 of the link and wins over it: packets from the
  // coordinator still arrive, but the host's answers are dropped.
  ip({"-n", hostNamespace(host), "route", "add", "blackhole",
      std::string(kCoordinatorAddress) + "/32"});
}

void TestHosts::ip(const std::vector<std::string>& args) const {
  const testsupport::ProcessResult result = testsupport::runProcess(ipProgram_, withArgs(args));
  if (result.exitStatus != 0) {
    std::string command = "ip";
    for (const std::string& arg : args) {
      command += " " + arg;
    }
    throw std::runtime_error(command + " failed: " + result.err);
  }
}

void TestHosts::deleteAll() {
  // Deleting a namespace takes its links, addresses and routes with it.
  while (!namespaces_.empty()) {
    // Failures are ignored so that the remaining namespaces still get their turn. Emptying the
    // list makes a second call do nothing.
    testsupport::runProcess(ipProgram_, withArgs({"netns", "delete", namespaces_.back()}));
    namespaces_.pop_back();
  }
}

NetworkNamespaceScope::NetworkNamespaceScope(const std::string& name)
    : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  const core::UniqueFd target(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  const bool entered =
      original_.get() >= 0 && target.get() >= 0 && ::setns(target.get(), CLONE_NEWNET) == 0;
  // Saved at once, since building the message below could change errno.
  const int error = errno;
  if (!entered) {
    throw std::system_error(error, std::generic_category(), "enter network namespace " + name);
  }
}

NetworkNamespaceScope::~NetworkNamespaceScope() {
  if (::setns(original_.get(), CLONE_NEWNET) != 0) {
    std::abort();  // a thread left in a test namespace would reach the wrong network
  }
}

}  // namespace cross_host
