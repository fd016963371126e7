// How many CPUs this process may use: the CPUs of its affinity mask
// (sched_getaffinity, as taskset or a container's cpuset leaves it), and no
// more than its cgroup's CPU quota allows (cpu.max of cgroup v2, or
// cpu.cfs_quota_us / cpu.cfs_period_us of v1, for the process's cgroup and
// each one above it), rounded up.
//
// Thread safety: plain functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace explore {

// At least 1.
unsigned usableCpus();

// The CPUs a cgroup v2 "cpu.max" line allows ("150000 100000": 2), or
// nothing for "max" (no quota) and text that is not such a line.
std::optional<unsigned> cpusOfQuota(std::string_view cpuMax);

}  // namespace explore
