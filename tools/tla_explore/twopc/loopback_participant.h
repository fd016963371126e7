// A participant node served inside the explorer's own process: a thread
// listening on 127.0.0.1 that answers each coordinator message as it was
// told beforehand, and records every message it got together with the
// answer it gave, so the explorer can compare the coordinator's view of a
// participant with what that participant actually saw.
//
// It serves one connection at a time. An answer never takes longer than a
// few milliseconds: a silent participant would hold the coordinator for its
// whole five-second time-out.
//
// Thread safety: the serving thread and the caller share the plan and the
// records under one mutex; plan() and takeReceived() may be called from any
// one thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport/descriptors.h"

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
  // Stops serving and closes every descriptor it opened.
  ~LoopbackParticipant();

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The answers to the next messages, in order, replacing any left over; a
  // message beyond them is agreed to.
  void plan(std::vector<ParticipantAnswer> answers);

  // Waits until the connection being served (if any) is closed, then
  // returns the messages received since the last call. A caller that has
  // seen the answer to each message it sent knows every one was accepted,
  // so after this call the participant holds no descriptor but its own.
  std::vector<ReceivedMessage> takeReceived();

 private:
  void serve();
  void serveConnection(int fd);
  [[nodiscard]] bool waitForInput(int fd) const;
  [[nodiscard]] ParticipantAnswer nextAnswer();

  std::uint16_t port_ = 0;
  testsupport::UniqueFd listener_;
  testsupport::UniqueFd stopRead_;
  testsupport::UniqueFd stopWrite_;  // closed to stop the serving thread
  std::mutex mutex_;                 // guards plan_, received_ and busy_
  std::condition_variable idle_;
  std::deque<ParticipantAnswer> plan_;
  std::vector<ReceivedMessage> received_;
  bool busy_ = false;  // a connection is accepted and not yet closed
  std::thread thread_;
};

}  // namespace explore::twopc
