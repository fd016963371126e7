#include "tools/tla_explore/twopc/loopback_participant.h"

#include <thread>
#include <utility>

#include "core/disttxn/disttxn.h"

namespace explore::twopc {
namespace {

// Long enough that the coordinator is already waiting for the reply when it
// comes, short enough that a search of thousands of steps stays fast.
constexpr std::chrono::microseconds kDelay{200};

// How long past the coordinator's time-out a late or silent participant
// waits. The coordinator's clock starts before the request is sent, so the
// margin is all that lies between its deadline and the reply; it is wide
// enough that a loaded machine (or a sanitizer) does not let the reply
// slip in on time.
constexpr std::chrono::milliseconds kPastTimeout =
    std::chrono::milliseconds(core::disttxn::kParticipantTimeoutMs) +
    std::chrono::milliseconds(500);

}  // namespace

std::string_view toString(ParticipantAnswer answer) {
  switch (answer) {
    case paOk:
      return "ok";
    case paRefuse:
      return "refuse";
    case paClose:
      return "close";
    case paDelay:
      return "delay";
    case paOkay:
      return "okay";
    case paOkAndMore:
      return "ok-and-more";
    case paBlankOk:
      return "blank-ok";
    case paLate:
      return "late";
    case paSilent:
      return "silent";
    case paOkUnended:
      return "ok-unended";
  }
  return "";
}

bool agrees(ParticipantAnswer answer) { return answer == paOk || answer == paDelay; }

bool outlastsTimeout(ParticipantAnswer answer) {
  return answer == paSilent || answer == paLate || answer == paOkUnended;
}

WireReply wireReplyFor(ParticipantAnswer answer) {
  switch (answer) {
    case paOk:
      return {.reply = {.bytes = "OK\n"}};
    case paRefuse:
      return {.reply = {.bytes = "NO\n"}};
    case paClose:
      return {};
    case paDelay:
      return {.wait = kDelay, .reply = {.bytes = " OK\r\n"}};
    case paOkay:
      return {.reply = {.bytes = "OKAY\n"}};
    case paOkAndMore:
      return {.reply = {.bytes = "OK and more\n"}};
    case paBlankOk:
      return {.reply = {.bytes = "\nOK\n"}};
    case paLate:
      return {.wait = kPastTimeout, .reply = {.bytes = "OK\n"}};
    case paSilent:
      return {.wait = kPastTimeout};
    case paOkUnended:
      // Held until the coordinator gives up: the line never ends.
      return {.reply = {.bytes = "OK", .end = loopback::ceHold}};
  }
  return {};
}

LoopbackParticipant::LoopbackParticipant()
    : listener_([this](const std::string& request) { return answer(request); }) {}

void LoopbackParticipant::plan(std::vector<ParticipantAnswer> answers, WireFor wireFor) {
  const std::lock_guard guard(mutex_);
  plan_.assign(answers.begin(), answers.end());
  wireFor_ = std::move(wireFor);
}

std::vector<ReceivedMessage> LoopbackParticipant::takeReceived() {
  listener_.waitUntilIdle();
  const std::lock_guard guard(mutex_);
  return std::exchange(received_, {});
}

loopback::ScriptedReply LoopbackParticipant::answer(const std::string& request) {
  ParticipantAnswer next = paOk;
  WireFor wireFor;
  {
    const std::lock_guard guard(mutex_);
    if (!plan_.empty()) {
      next = plan_.front();
      plan_.pop_front();
    }
    received_.push_back({request, next});
    wireFor = wireFor_;
  }
  WireReply wire = wireFor(next);
  if (wire.wait.count() > 0) {
    std::this_thread::sleep_for(wire.wait);
  }
  return std::move(wire.reply);
}

}  // namespace explore::twopc
