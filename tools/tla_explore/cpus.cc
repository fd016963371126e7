/*
 * Starts from the hardware's CPU count, replaces it with the size of the affinity mask if that can
 * be read, then lowers it to the cgroup quota. The quota comes from the paths listed in
 * /proc/self/cgroup: the cpu files of each path's directory and its ancestors are read, and the
 * least value wins. What cannot be read or parsed counts as no limit.
 */
#include "tools/tla_explore/cpus.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/tla_explore/numbers.h"

namespace explore {
namespace {

std::string firstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The least quota among directory and the cgroup directories above it, up
// to root.
std::optional<unsigned> leastQuotaUpTo(const std::string& root, std::string directory,
                                       const auto& quotaIn) {
  std::optional<unsigned> least;
  while (true) {
    // For "/a/b" this tries /a/b, then /a, then root itself with an empty directory. A quota
    // further up binds everything below it, so the walk goes on after finding one.
    if (const std::optional<unsigned> quota = quotaIn(root + directory)) {
      least = least ? std::min(*least, *quota) : *quota;
    }
    if (directory.empty() || directory == "/") {
      return least;
    }
    directory.resize(directory.rfind('/'));
  }
}

std::optional<unsigned> cgroupQuota() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::optional<unsigned> least;
  for (std::string line; std::getline(cgroups, line);) {
    // "0::/path" for v2; "4:cpu,cpuacct:/path" for v1.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    // In "4:cpu,cpuacct:/path" the colons are at 1 and 13, which gives "cpu,cpuacct". Later colons
    // stay part of the path.
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::optional<unsigned> quota;
    if (controllers.empty()) {
      quota = leastQuotaUpTo("/sys/fs/cgroup", path, [](const std::string& directory) {
        return cpusOfQuota(firstLine(directory + "/cpu.max"));
      });
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      // The commas added around both texts keep cpuset and cpuacct from passing for cpu.
      quota = leastQuotaUpTo("/sys/fs/cgroup/" + controllers, path,
                             [](const std::string& directory) -> std::optional<unsigned> {
                               return cpusOfQuota(firstLine(directory + "/cpu.cfs_quota_us") + ' ' +
                                                  firstLine(directory + "/cpu.cfs_period_us"));
                             });
    }
    if (quota) {
      least = least ? std::min(*least, *quota) : *quota;
    }
  }
  return least;
}

}  // namespace

std::optional<unsigned> cpusOfQuota(std::string_view cpuMax) {
  const std::size_t blank = cpuMax.find(' ');
  if (blank == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> quota = parseNumber(cpuMax.substr(0, blank));
  const std::optional<std::uint64_t> period = parseNumber(cpuMax.substr(blank + 1));
  if (!quota || !period || *quota == 0 || *period == 0) {
    return std::nullopt;  // "max", v1's -1, or not a quota at all
  }
  // Rounds up: 150000 of 100000 gives 249999 / 100000 = 2, and 50000 of 100000 gives 1.
  return static_cast<unsigned>(std::max<std::uint64_t>(1, (*quota + *period - 1) / *period));
}

unsigned usableCpus() {
  unsigned cpus = std::max(1U, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the call fails, as it does when the kernel's mask is larger than cpu_set_t, the hardware
  // count stands.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  if (const std::optional<unsigned> quota = cgroupQuota()) {
    cpus = std::min(cpus, *quota);
  }
  return std::max(1U, cpus);
}

}  // namespace explore
