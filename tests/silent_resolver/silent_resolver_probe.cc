// Run by silent_resolver_test inside a test host whose resolv.conf names
// 127.0.0.1 as its only name server. The probe makes that server silent (a
// UDP socket bound to 127.0.0.1:53 that never reads), then times the
// participant request to a host name and to a literal address, and prints
// what it saw, one "key value" line each:
//   name_result, name_elapsed_ms        the request to a host name
//   settled_ms, threads_left,           how long until the process is back to
//   descriptors_left                    its threads and descriptors from
//                                       before that request, and what is left
//   literal_result, literal_elapsed_ms  the request to 127.0.0.1 (answered OK)
//   hosts_file_result                   the request to localhost, which the
//                                       hosts file resolves (answered OK)
// It is linked as the programs are (C++ runtime static, C library shared),
// so the last line also shows name resolution working in that build.
// Usage: silent_resolver_probe TIMEOUT_MS
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/disttxn/disttxn.h"
#include "loopback/scripted_participant.h"
#include "testsupport/descriptors.h"

namespace {

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::size_t threadCount() {
  DIR* tasks = ::opendir("/proc/self/task");
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(tasks);
  return count;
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

  // A thread started and joined first: a runtime that starts a helper
  // thread of its own with the first one (ThreadSanitizer does) has then
  // done so before the count.
  std::thread([] {}).join();
  const std::size_t threadsBefore = threadCount();
  const std::size_t descriptorsBefore = testsupport::openDescriptorCount();
  const Clock::time_point start = Clock::now();
  const bool nameResult =
      core::disttxn::sendDistTxnRpc("participant.test", 7000, 1, "PREPARE", timeoutMs);
  std::printf("name_result %s\nname_elapsed_ms %lld\n", nameResult ? "true" : "false",
              millisecondsSince(start));

  // The abandoned lookup ends when the resolver gives up (its own time-out).
  std::size_t threadsLeft = 0;
  std::size_t descriptorsLeft = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    threadsLeft = threadCount() - threadsBefore;
    descriptorsLeft = testsupport::openDescriptorCount() - descriptorsBefore;
  } while ((threadsLeft != 0 || descriptorsLeft != 0) && millisecondsSince(start) < 20'000);
  std::printf("settled_ms %lld\nthreads_left %zu\ndescriptors_left %zu\n", millisecondsSince(start),
              threadsLeft, descriptorsLeft);

  const loopback::LoopbackListener participant(
      [](const std::string&) { return loopback::ScriptedReply{"OK\n"}; });
  const Clock::time_point literalStart = Clock::now();
  const bool literalResult =
      core::disttxn::sendDistTxnRpc("127.0.0.1", participant.port(), 1, "PREPARE", timeoutMs);
  std::printf("literal_result %s\nliteral_elapsed_ms %lld\n", literalResult ? "true" : "false",
              millisecondsSince(literalStart));
  const bool hostsFileResult =
      core::disttxn::sendDistTxnRpc("localhost", participant.port(), 2, "COMMIT", 2000);
  std::printf("hosts_file_result %s\n", hostsFileResult ? "true" : "false");
  return 0;
}
