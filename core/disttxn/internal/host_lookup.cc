#include "core/disttxn/internal/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core::disttxn {
namespace {

using LookupClock = std::chrono::steady_clock;

// A table of this many names or more drops its expired answers before it
// takes a new name, and all its answers when that is not enough; the names
// being looked up, at most kMaxHostLookupsInFlight, always stay.
constexpr std::size_t kMaxKeptNames = 1024;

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

std::vector<sockaddr_in> withPort(std::vector<sockaddr_in> addresses, std::uint16_t port) {
  for (sockaddr_in& address : addresses) {
    address.sin_port = htons(port);
  }
  return addresses;
}

// One lookup in flight. Its callers wait on `finished` under the table's
// lock; the answer's addresses carry port 0.
struct Flight {
  std::condition_variable finished;
  bool done = false;
  std::vector<sockaddr_in> addresses;
};

struct KnownName {
  std::shared_ptr<Flight> flight;  // the lookup in flight, or null
  bool answered = false;           // whether `answer` holds the last answer
  LookupClock::time_point answeredAt;
  std::vector<sockaddr_in> answer;  // port 0
};

class HostLookups {
 public:
  std::vector<sockaddr_in> resolve(const std::string& host, std::uint16_t port,
                                   ReplyClock::time_point deadline) {
    std::unique_lock lock(mutex_);
    auto found = names_.find(host);
    if (found == names_.end()) {
      makeRoom();
      found = names_.emplace(host, KnownName{}).first;
    }
    KnownName& name = found->second;
    if (name.answered && LookupClock::now() - name.answeredAt < kHostAnswerLifetime) {
      ++counts_.fromCache;
      return withPort(name.answer, port);
    }
    std::shared_ptr<Flight> flight = name.flight;
    if (flight == nullptr) {
      flight = start(host);
      if (flight == nullptr) {
        return {};
      }
      name.flight = flight;
    }
    // The entry may go while the lock is let go in the wait; the flight,
    // shared with its thread, stays.
    if (!flight->finished.wait_until(lock, deadline, [&] { return flight->done; })) {
      return {};
    }
    return withPort(flight->addresses, port);
  }

  HostLookupCounts counts() {
    const std::lock_guard guard(mutex_);
    return counts_;
  }

 private:
  // Starts a lookup of host; null when the process is at the cap or no
  // thread can start. REQUIRES: mutex_ held.
  std::shared_ptr<Flight> start(const std::string& host) {
    if (counts_.inFlight >= kMaxHostLookupsInFlight) {
      ++counts_.refused;
      return nullptr;
    }
    auto flight = std::make_shared<Flight>();
    try {
      std::thread([this, flight, host] {
        ::pthread_setname_np(::pthread_self(), kHostLookupThreadName);
        std::vector<sockaddr_in> addresses = getAddresses(host, "0", 0);
        ::pthread_setname_np(::pthread_self(), kEndedHostLookupThreadName);
        finish(host, *flight, std::move(addresses));
      }).detach();
    } catch (const std::system_error&) {
      return nullptr;  // no thread to be had: the host counts as unresolved
    }
    ++counts_.inFlight;
    ++counts_.started;
    return flight;
  }

  void finish(const std::string& host, Flight& flight, std::vector<sockaddr_in> addresses) {
    const std::lock_guard guard(mutex_);
    --counts_.inFlight;
    const auto found = names_.find(host);
    if (found != names_.end()) {
      KnownName& name = found->second;
      name.flight = nullptr;
      name.answered = true;
      name.answeredAt = LookupClock::now();
      name.answer = addresses;
    }
    flight.addresses = std::move(addresses);
    flight.done = true;
    flight.finished.notify_all();
  }

  // Keeps the table bounded. Each full sweep leaves at most the names in
  // flight, so it runs once per kMaxKeptNames - kMaxHostLookupsInFlight new
  // names at most. REQUIRES: mutex_ held.
  void makeRoom() {
    if (names_.size() < kMaxKeptNames) {
      return;
    }
    const LookupClock::time_point now = LookupClock::now();
    std::erase_if(names_, [now](const auto& entry) {
      return entry.second.flight == nullptr && now - entry.second.answeredAt >= kHostAnswerLifetime;
    });
    if (names_.size() >= kMaxKeptNames) {
      std::erase_if(names_, [](const auto& entry) { return entry.second.flight == nullptr; });
    }
  }

  std::mutex mutex_;  // guards names_, counts_ and every Flight's fields
  std::unordered_map<std::string, KnownName> names_;
  HostLookupCounts counts_;
};

// Never destroyed: a lookup thread left to finish alone may still end after
// the process began to exit.
HostLookups& hostLookups() {
  static auto* const lookups = new HostLookups;  // NOLINT(cppcoreguidelines-owning-memory)
  return *lookups;
}

}  // namespace

std::vector<sockaddr_in> resolveIpv4(const std::string& host, std::uint16_t port,
                                     ReplyClock::time_point deadline) {
  if (host.empty()) {
    return {};
  }
  std::vector<sockaddr_in> literal = getAddresses(host, std::to_string(port), AI_NUMERICHOST);
  if (!literal.empty()) {
    return literal;
  }
  return hostLookups().resolve(host, port, deadline);
}

HostLookupCounts hostLookupCounts() { return hostLookups().counts(); }

}  // namespace core::disttxn
