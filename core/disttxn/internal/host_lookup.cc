#include "core/disttxn/internal/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace core::disttxn {
namespace {

std::vector<sockaddr_in> getAddresses(const std::string& host, const std::string& service,
                                      int flags) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    return {};
  }
  std::vector<sockaddr_in> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen == sizeof(sockaddr_in)) {
      sockaddr_in address{};
      std::memcpy(&address, entry->ai_addr, sizeof address);
      addresses.push_back(address);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

// What the lookup thread hands back; shared by the thread and its caller,
// so whichever lets go last frees it.
struct PendingLookup {
  std::mutex mutex;  // guards done and addresses
  std::condition_variable finished;
  bool done = false;
  std::vector<sockaddr_in> addresses;
};

std::vector<sockaddr_in> lookUpByDeadline(const std::string& host, const std::string& service,
                                          ReplyClock::time_point deadline) {
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, host, service] {
      std::vector<sockaddr_in> addresses = getAddresses(host, service, 0);
      const std::lock_guard guard(pending->mutex);
      pending->addresses = std::move(addresses);
      pending->done = true;
      pending->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};  // no thread to be had: the host counts as unresolved
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->finished.wait_until(lock, deadline, [&] { return pending->done; })) {
    return {};
  }
  return std::move(pending->addresses);
}

}  // namespace

std::vector<sockaddr_in> resolveIpv4(const std::string& host, std::uint16_t port,
                                     ReplyClock::time_point deadline) {
  if (host.empty()) {
    return {};
  }
  const std::string service = std::to_string(port);
  std::vector<sockaddr_in> literal = getAddresses(host, service, AI_NUMERICHOST);
  if (!literal.empty()) {
    return literal;
  }
  return lookUpByDeadline(host, service, deadline);
}

}  // namespace core::disttxn
