// A participant node served inside the explorer's own process: a loopback
// listener that answers each coordinator message as it was told beforehand,
// and records every message it got together with the answer it gave, so the
// explorer can compare the coordinator's view of a participant with what
// that participant actually saw.
//
// Besides agreeing and refusing, a participant can answer as faulty or
// careless peers do: a line that is nearly "OK" ("OKAY", "OK and more", "OK"
// after a blank line), nothing at all, "OK" only once the coordinator's
// time-out has passed, or "OK" that never ends its line. The coordinator must
// take every one of them for a no. The last three hold the coordinator for
// its whole time-out
// (core::disttxn::kParticipantTimeoutMs); every other answer takes a few
// milliseconds at most.
//
// It serves one connection at a time, and any number of runs one after
// another: each operation plans the answers for its own messages.
//
// Thread safety: the serving thread and the caller share the plan and the
// records under one mutex; plan() and takeReceived() may be called from any
// one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "loopback/scripted_participant.h"

namespace explore::twopc {

enum ParticipantAnswer : std::uint8_t {
  paOk,         // "OK" at once
  paRefuse,     // "NO"
  paClose,      // the connection closed without a reply
  paDelay,      // "OK" after a short delay, well within the time-out
  paOkay,       // "OKAY"
  paOkAndMore,  // "OK and more"
  paBlankOk,    // an empty line, then "OK"
  paLate,       // "OK" once the time-out has passed
  paSilent,     // the connection held past the time-out, then closed without a reply
  paOkUnended,  // "OK" without a line end, the connection held past the time-out
};

inline constexpr ParticipantAnswer kAllAnswers[] = {paOk,     paRefuse,    paClose,   paDelay,
                                                    paOkay,   paOkAndMore, paBlankOk, paLate,
                                                    paSilent, paOkUnended};

// "ok", "refuse", "close", "delay", "okay", "ok-and-more", "blank-ok",
// "late", "silent", "ok-unended"; "" outside the enumeration.
std::string_view toString(ParticipantAnswer answer);

// True iff the coordinator must take the answer for agreement: "OK", on time.
bool agrees(ParticipantAnswer answer);

// True iff the answer holds the coordinator until its time-out.
bool outlastsTimeout(ParticipantAnswer answer);

// What goes on the wire for one answer: a wait once the request is read,
// then the reply bytes and the end of the connection.
struct WireReply {
  std::chrono::microseconds wait{0};
  loopback::ScriptedReply reply{};
};

// The reply a participant that means answer puts on the wire.
WireReply wireReplyFor(ParticipantAnswer answer);

// Turns the answer a participant means into what reaches the wire. Tests
// plan with one that alters some answers, to plant a coordinator that reads
// them differently; the participant's record keeps the answer it meant.
using WireFor = std::function<WireReply(ParticipantAnswer)>;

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
  // message beyond them is agreed to. wireFor puts each on the wire; it is
  // called on the listener's thread.
  void plan(std::vector<ParticipantAnswer> answers, WireFor wireFor = wireReplyFor);

  // Waits until the connection being served (if any) is closed, then
  // returns the messages received since the last call. A caller that has
  // seen the answer to each message it sent knows every one was accepted,
  // so after this call the participant holds no descriptor but its own.
  std::vector<ReceivedMessage> takeReceived();

 private:
  // Runs on the listener's thread for each message.
  loopback::ScriptedReply answer(const std::string& request);

  std::mutex mutex_;  // guards wireFor_, plan_ and received_
  WireFor wireFor_ = wireReplyFor;
  std::deque<ParticipantAnswer> plan_;
  std::vector<ReceivedMessage> received_;
  // Last, so that its thread, which calls answer(), stops first.
  loopback::LoopbackListener listener_;
};

}  // namespace explore::twopc
