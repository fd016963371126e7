// Run by silent_resolver_test inside a test host whose resolv.conf names
// 127.0.0.1 as its only name server. The probe makes that server silent (a
// UDP socket bound to 127.0.0.1:53 that never reads), then drives the
// participant request and prints what it saw, one "key value" line each:
//   name_result, name_elapsed_ms        one request to a host name
//   settled_ms, threads_left,           how long until the lookup threads are
//   descriptors_left                    gone and the descriptors are back to
//                                       their number from before, and what is
//                                       left (signed: below 0 is fewer)
//   one_name_max_threads,               16 callers asking for one name again
//   one_name_lookups                    and again: the most lookup threads at
//                                       once, and the lookups started
//   many_names_max_threads,             16 callers each asking for a new name
//   many_names_max_descriptors,         every time: the most lookup threads
//   many_names_refused                  and extra descriptors at once, and the
//                                       callers turned away at the cap
//   literal_requests, literal_failures, requests to a literal 127.0.0.1
//   literal_max_elapsed_ms              participant (answering OK) made all
//                                       through both hammers
//   final_threads_left,                 as settled_ms and threads_left, after
//   final_descriptors_left, final_ms    the hammers
//   hosts_file_result                   the request to localhost, which the
//                                       hosts file resolves (answered OK)
// Lookup threads are counted by their name, so the count is exact whatever
// threads the runtime starts or ends of its own (ThreadSanitizer does).
// It is linked as the programs are (C++ runtime static, C library shared),
// so the last line also shows name resolution working in that build.
// Usage: silent_resolver_probe TIMEOUT_MS
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "core/disttxn/internal/host_lookup.h"
#include "loopback/scripted_participant.h"
#include "testsupport/descriptors.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kCallers = 16;
constexpr int kHammerTimeoutMs = 50;
constexpr milliseconds kHammerTime{600};

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

long long lookupThreadCount() {
  DIR* tasks = ::opendir("/proc/self/task");
  long long count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    count += name == core::disttxn::kHostLookupThreadName ? 1 : 0;
  }
  ::closedir(tasks);
  return count;
}

long long descriptorCount() { return static_cast<long long>(testsupport::openDescriptorCount()); }

// The most lookup threads and extra descriptors seen while it runs.
class Sampler {
 public:
  explicit Sampler(long long descriptorsBefore)
      : before_(descriptorsBefore), thread_([this] { run(); }) {}
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  ~Sampler() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  [[nodiscard]] long long maxThreads() const { return maxThreads_; }
  [[nodiscard]] long long maxDescriptors() const { return maxDescriptors_; }

 private:
  void run() {
    while (!stopping_) {
      maxThreads_ = std::max(maxThreads_.load(), lookupThreadCount());
      maxDescriptors_ = std::max(maxDescriptors_.load(), descriptorCount() - before_);
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  long long before_;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> maxThreads_{0};
  std::atomic<long long> maxDescriptors_{0};
  std::thread thread_;
};

// Runs request(caller, round) on kCallers threads until kHammerTime passed.
void hammer(const std::function<void(int, int)>& request) {
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; Clock::now() - start < kHammerTime; ++round) {
        request(caller, round);
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
}

// Waits until no lookup thread is left and the descriptors are back to
// their number from before, or 20 s passed; prints what is left.
void settle(const std::string& prefix, Clock::time_point start, long long descriptorsBefore) {
  long long threadsLeft = 0;
  long long descriptorsLeft = 0;
  do {
    std::this_thread::sleep_for(milliseconds(20));
    threadsLeft = lookupThreadCount();
    descriptorsLeft = descriptorCount() - descriptorsBefore;
  } while ((threadsLeft != 0 || descriptorsLeft != 0) && millisecondsSince(start) < 20'000);
  std::printf("%sms %lld\n%sthreads_left %lld\n%sdescriptors_left %lld\n", prefix.c_str(),
              millisecondsSince(start), prefix.c_str(), threadsLeft, prefix.c_str(),
              descriptorsLeft);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: silent_resolver_probe TIMEOUT_MS\n", stderr);
    return 2;
  }
  const int timeoutMs = std::stoi(argv[1]);
  const testsupport::UniqueFd silentServer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(silentServer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    std::perror("bind 127.0.0.1:53");
    return 2;
  }
  const loopback::LoopbackListener participant(
      [](const std::string&) { return loopback::ScriptedReply{"OK\n"}; });

  const long long descriptorsBefore = descriptorCount();
  const Clock::time_point start = Clock::now();
  const bool nameResult =
      core::disttxn::sendDistTxnRpc("participant.test", 7000, 1, "PREPARE", timeoutMs);
  std::printf("name_result %s\nname_elapsed_ms %lld\n", nameResult ? "true" : "false",
              millisecondsSince(start));
  // The abandoned lookup ends when the resolver gives up (its own time-out).
  settle("settled_", start, descriptorsBefore);

  // Literal requests all through the hammers: none may wait for a lookup or
  // be turned away because of them.
  std::atomic<bool> hammering{true};
  std::atomic<long long> literalRequests{0};
  std::atomic<long long> literalFailures{0};
  std::atomic<long long> literalMaxElapsed{0};
  std::thread literalCaller([&] {
    while (hammering) {
      const Clock::time_point sent = Clock::now();
      const bool agreed =
          core::disttxn::sendDistTxnRpc("127.0.0.1", participant.port(), 3, "PREPARE", 2000);
      literalMaxElapsed = std::max(literalMaxElapsed.load(), millisecondsSince(sent));
      ++literalRequests;
      literalFailures += agreed ? 0 : 1;
      std::this_thread::sleep_for(milliseconds(5));
    }
  });

  const auto startedSoFar = [] { return core::disttxn::hostLookupCounts().started; };
  const std::uint64_t startedBeforeOneName = startedSoFar();
  Sampler oneName(descriptorsBefore);
  hammer([](int, int) {
    core::disttxn::sendDistTxnRpc("hammered.test", 7000, 1, "PREPARE", kHammerTimeoutMs);
  });
  oneName.stop();
  std::printf("one_name_max_threads %lld\none_name_lookups %llu\n", oneName.maxThreads(),
              static_cast<unsigned long long>(startedSoFar() - startedBeforeOneName));

  const std::uint64_t refusedBefore = core::disttxn::hostLookupCounts().refused;
  Sampler manyNames(descriptorsBefore);
  hammer([](int caller, int round) {
    const std::string name = "p" + std::to_string(caller) + "-" + std::to_string(round) + ".test";
    core::disttxn::sendDistTxnRpc(name, 7000, 1, "PREPARE", kHammerTimeoutMs);
  });
  manyNames.stop();
  std::printf("many_names_max_threads %lld\nmany_names_max_descriptors %lld\n",
              manyNames.maxThreads(), manyNames.maxDescriptors());
  std::printf(
      "many_names_refused %llu\n",
      static_cast<unsigned long long>(core::disttxn::hostLookupCounts().refused - refusedBefore));

  hammering = false;
  literalCaller.join();
  std::printf("literal_requests %lld\nliteral_failures %lld\nliteral_max_elapsed_ms %lld\n",
              literalRequests.load(), literalFailures.load(), literalMaxElapsed.load());
  participant.waitUntilIdle();
  settle("final_", Clock::now(), descriptorsBefore);

  const bool hostsFileResult =
      core::disttxn::sendDistTxnRpc("localhost", participant.port(), 2, "COMMIT", 2000);
  std::printf("hosts_file_result %s\n", hostsFileResult ? "true" : "false");
  return 0;
}
