// The participant request against a participant on the loopback interface
// that answers "OK" (bench/ok_participant.h), beside the floor: the same
// connect, write, read and close done with the fewest system calls. All
// figures are wall-clock time, since the participant runs on a thread of its
// own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench/ok_participant.h"
#include "bench/repeated.h"
#include "core/common/internal/unique_fd.h"
#include "core/disttxn/disttxn.h"

namespace {

constexpr std::string_view kRequest = "DISTTXN 1 PREPARE\n";
constexpr std::uint64_t kTxnId = 1;
constexpr int kTimeoutMs = core::disttxn::kParticipantTimeoutMs;

// The floor: a blocking socket connected to the participant, the request
// written with one send, the reply read with recv until its line end, and
// the socket closed. Returns whether the reply was "OK".
bool rawExchange(std::uint16_t port) {
  const core::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  const int fd = socket.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool agreed = false;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(kRequest.size())) {
    char reply[16];
    std::size_t have = 0;
    while (have < sizeof reply) {
      const ssize_t got = ::recv(fd, reply + have, sizeof reply - have, 0);
      if (got <= 0) {
        break;
      }
      have += static_cast<std::size_t>(got);
      if (std::string_view(reply, have).find('\n') != std::string_view::npos) {
        agreed = std::string_view(reply, have) == "OK\n";
        break;
      }
    }
  }
  return agreed;
}

bool rpcExchange(std::uint16_t port) {
  return core::disttxn::sendDistTxnRpc("127.0.0.1", port, kTxnId, "PREPARE", kTimeoutMs);
}

template <bool (*exchange)(std::uint16_t)>
void runExchanges(benchmark::State& state) {
  const bench::OkParticipant participant;
  for ([[maybe_unused]] auto _ : state) {
    if (!exchange(participant.port())) {
      state.SkipWithError("the participant did not agree");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One minimal raw-socket exchange (the floor).
void BM_RawSocketExchange(benchmark::State& state) { runExchanges<rawExchange>(state); }
BENCHMARK(BM_RawSocketExchange)->UseRealTime()->Apply(bench::repeated);

// One sendDistTxnRpc call.
void BM_SendDistTxnRpc(benchmark::State& state) { runExchanges<rpcExchange>(state); }
BENCHMARK(BM_SendDistTxnRpc)->UseRealTime()->Apply(bench::repeated);

// Both exchanges alternately against one participant, each timed on its own,
// so that both see the same machine load. Counters: the mean microseconds of
// each, and rpc_over_raw, the ratio of the two means.
void BM_SendDistTxnRpcOverRawFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const bench::OkParticipant participant;
  Clock::duration raw{};
  Clock::duration rpc{};
  for ([[maybe_unused]] auto _ : state) {
    const Clock::time_point start = Clock::now();
    const bool rawAgreed = rawExchange(participant.port());
    const Clock::time_point middle = Clock::now();
    const bool rpcAgreed = rpcExchange(participant.port());
    const Clock::time_point end = Clock::now();
    if (!rawAgreed || !rpcAgreed) {
      state.SkipWithError("the participant did not agree");
      break;
    }
    raw += middle - start;
    rpc += end - middle;
  }
  const auto n = static_cast<double>(state.iterations());
  const auto micros = [n](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() / n;
  };
  state.counters["raw_us"] = micros(raw);
  state.counters["rpc_us"] = micros(rpc);
  state.counters["rpc_over_raw"] = micros(rpc) / micros(raw);
}
BENCHMARK(BM_SendDistTxnRpcOverRawFloor)->UseRealTime()->Apply(bench::repeated);

// prepare then commit of one transaction with three remote participants,
// each on a participant of its own: six requests in all. The transaction is
// made and its participants added inside the timed loop.
void BM_PrepareAndCommitThreeRemote(benchmark::State& state) {
  const bench::OkParticipant participants[3];
  for ([[maybe_unused]] auto _ : state) {
    const auto txn = core::disttxn::newDistributedTransaction("bench", 0);
    txn->id = kTxnId;
    for (int k = 0; k < 3; ++k) {
      core::disttxn::addParticipant(*txn, "p" + std::to_string(k), "127.0.0.1",
                                    participants[k].port());
    }
    if (!core::disttxn::prepare(*txn) || !core::disttxn::commit(*txn)) {
      state.SkipWithError("the transaction did not commit");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrepareAndCommitThreeRemote)->UseRealTime()->Apply(bench::repeated);

}  // namespace

BENCHMARK_MAIN();
