/*
 * Works through the deliveries in rounds: each one still unacknowledged is asked in turn, and
 * those that refuse or fail go into the next round. Nothing is returned. The result stays in the
 * flag each Delivery points to, which a new ask overwrites, and giving up early leaves the flags
 * as they stand.
 */
#include "core/disttxn/internal/delivery.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace core::disttxn {

bool askParticipant(std::uint64_t txnId, const Participant& participant, const std::string& op,
                    int timeoutMs) {
  return !isRemote(participant) ||
         sendDistTxnRpc(participant.host, participant.port, txnId, op, timeoutMs);
}

void deliverAll(const std::vector<Delivery>& deliveries, const std::string& op,
                const CommitRetry& retry) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + retry.deadline;
  std::vector<Delivery> pending = deliveries;
  auto wait = retry.firstWait;
  for (int round = 0; round < retry.attempts && !pending.empty(); ++round) {
    if (round > 0) {
      // A wait that would reach the deadline ends the call without sleeping, since no time would
      // be left to ask. A firstWait of 100 ms gives waits of 100, 200, 400 ms.
      if (Clock::now() + wait >= deadline) {
        return;
      }
      std::this_thread::sleep_for(wait);
      wait *= 2;
    }
    std::vector<Delivery> still;
    for (const Delivery& delivery : pending) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        return;
      }
      const int timeoutMs = static_cast<int>(std::min<long long>(left, kParticipantTimeoutMs));
      Participant& participant = *delivery.participant;
      participant.*delivery.flag = askParticipant(delivery.txnId, participant, op, timeoutMs);
      if (!(participant.*delivery.flag)) {
        still.push_back(delivery);
      }
    }
    pending = std::move(still);
  }
}

}  // namespace core::disttxn
