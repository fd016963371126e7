// A participant node served inside the explorer's own process: a loopback
// listener that answers each coordinator message as it was told beforehand,
// and records every message it got together with the answer it gave, so the
// explorer can compare the coordinator's view of a participant with what
// that participant actually saw.
//
// It serves one connection at a time. An answer never takes longer than a
// few milliseconds: a silent participant would hold the coordinator for its
// whole five-second time-out.
//
// Thread safety: the serving thread and the caller share the plan and the
// records under one mutex; plan() and takeReceived() may be called from any
// one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/loopback_listener.h"

namespace explore::twopc {

enum ParticipantAnswer : std::uint8_t {
  paOk,      // "OK" at once
  paRefuse,  // "NO"
  paClose,   // the connection closed without a reply
  paDelay,   // "OK" after a short delay, well within the time-out
};

// "ok", "refuse", "close", "delay"; "" outside the enumeration.
std::string_view toString(ParticipantAnswer answer);

// True iff the coordinator takes the answer for agreement.
bool agrees(ParticipantAnswer answer);

struct ReceivedMessage {
  std::string request;  // the bytes received, up to and including the line feed
  ParticipantAnswer answer = paOk;

  bool operator==(const ReceivedMessage&) const = default;
};

class LoopbackParticipant {
 public:
  // Listens on 127.0.0.1 at a port that the kernel picks. Throws
  // std::system_error when it cannot.
  LoopbackParticipant();
  LoopbackParticipant(const LoopbackParticipant&) = delete;
  LoopbackParticipant& operator=(const LoopbackParticipant&) = delete;

  [[nodiscard]] std::uint16_t port() const { return listener_.port(); }

  // The answers to the next messages, in order, replacing any left over; a
  // message beyond them is agreed to.
  void plan(std::vector<ParticipantAnswer> answers);

  // Waits until the connection being served (if any) is closed, then
  // returns the messages received since the last call. A caller that has
  // seen the answer to each message it sent knows every one was accepted,
  // so after this call the participant holds no descriptor but its own.
  std::vector<ReceivedMessage> takeReceived();

 private:
  // Runs on the listener's thread for each message.
  testsupport::ScriptedReply answer(const std::string& request);

  std::mutex mutex_;  // guards plan_ and received_
  std::deque<ParticipantAnswer> plan_;
  std::vector<ReceivedMessage> received_;
  // Last, so that its thread, which calls answer(), stops first.
  testsupport::LoopbackListener listener_;
};

}  // namespace explore::twopc
