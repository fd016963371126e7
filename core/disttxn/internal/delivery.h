// Delivering a decided outcome: asking participants again, with growing
// waits, until each acknowledged or the retry policy gives up. Shared by
// the coordinator's phases and recovery.
//
// Thread safety: plain functions; the caller owns the participants that a
// Delivery points to for the whole call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/disttxn/disttxn.h"

namespace core::disttxn {

// One participant that must acknowledge op for transaction txnId; its
// acknowledgement is recorded in participant->*flag.
struct Delivery {
  std::uint64_t txnId = 0;
  Participant* participant = nullptr;
  bool Participant::*flag = nullptr;
};

// A local participant agrees without a message; a remote one agrees iff it
// answers "OK" within timeoutMs (for the connection and again for the
// reply).
bool askParticipant(std::uint64_t txnId, const Participant& participant, const std::string& op,
                    int timeoutMs);

// Asks every delivery op in rounds, one after another within a round, until
// all acknowledged, retry.attempts rounds ran, or retry.deadline passed;
// waits between rounds as retry says. Each ask is bounded by what is left
// of the deadline (at most kParticipantTimeoutMs).
void deliverAll(const std::vector<Delivery>& deliveries, const std::string& op,
                const CommitRetry& retry);

}  // namespace core::disttxn
