// Test hosts on this machine: network namespaces joined by a bridge, for
// tests that need separate machines (a participant server per host, a host
// cut off from the network) without leaving this one.
//
// The coordinator's namespace holds the bridge at 10.231.0.1/24; host i
// (from 1) is its own namespace at 10.231.0.(10+i), linked to the bridge by
// a veth pair. The range is used only inside these namespaces, which are
// named after this process, so test runs never meet. Every namespace (and
// with it every link and route inside it) is deleted when the object goes,
// and namespaces left behind by a run that crashed are deleted on the next
// construction.
//
// Needs root and the ip program (iproute2).
//
// Thread safety: one object is used by one thread at a time; a
// NetworkNamespaceScope moves only the thread that makes it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/internal/unique_fd.h"
#include "testsupport/running_process.h"

namespace cross_host {

// Why test hosts cannot be made here (not root, no ip program), or nothing.
std::optional<std::string> whyTestHostsUnavailable();

class TestHosts {
 public:
  // Makes the coordinator's namespace and hostCount hosts. Throws
  // std::runtime_error, having deleted whatever it made, when a step fails.
  explicit TestHosts(int hostCount);
  TestHosts(const TestHosts&) = delete;
  TestHosts& operator=(const TestHosts&) = delete;
  ~TestHosts();

  [[nodiscard]] const std::string& coordinatorNamespace() const { return namespaces_.front(); }
  [[nodiscard]] const std::string& hostNamespace(int host) const { return namespaces_.at(host); }
  [[nodiscard]] static std::string hostAddress(int host);

  // Starts program inside host's namespace with args.
  [[nodiscard]] std::unique_ptr<testsupport::RunningProcess> runOnHost(
      int host, const std::string& program, const std::vector<std::string>& args) const;

  // Cuts host off: what it sends to the coordinator is dropped silently,
  // so a connection to it is never established and never refused.
  void cutOff(int host) const;

 private:
  void ip(const std::vector<std::string>& args) const;
  void deleteAll();

  std::string ipProgram_;
  std::vector<std::string> namespaces_;  // the coordinator's first, then host 1, 2, ...
};

// Moves the calling thread into a namespace for its lifetime: the sockets
// that the thread opens meanwhile belong to that namespace.
class NetworkNamespaceScope {
 public:
  explicit NetworkNamespaceScope(const std::string& name);
  NetworkNamespaceScope(const NetworkNamespaceScope&) = delete;
  NetworkNamespaceScope& operator=(const NetworkNamespaceScope&) = delete;
  ~NetworkNamespaceScope();

 private:
  core::UniqueFd original_;
};

}  // namespace cross_host
