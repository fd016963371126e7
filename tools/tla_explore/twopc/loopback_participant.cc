#include "tools/tla_explore/twopc/loopback_participant.h"

#include <chrono>
#include <thread>
#include <utility>

namespace explore::twopc {
namespace {

// Long enough that the reply comes on a later scheduling round, short
// enough that a schedule of hundreds of steps stays fast.
constexpr std::chrono::milliseconds kDelay{1};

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
  }
  return "";
}

bool agrees(ParticipantAnswer answer) { return answer == paOk || answer == paDelay; }

LoopbackParticipant::LoopbackParticipant()
    : listener_([this](const std::string& request) { return answer(request); }) {}

void LoopbackParticipant::plan(std::vector<ParticipantAnswer> answers) {
  const std::lock_guard guard(mutex_);
  plan_.assign(answers.begin(), answers.end());
}

std::vector<ReceivedMessage> LoopbackParticipant::takeReceived() {
  listener_.waitUntilIdle();
  const std::lock_guard guard(mutex_);
  return std::exchange(received_, {});
}

testsupport::ScriptedReply LoopbackParticipant::answer(const std::string& request) {
  ParticipantAnswer next = paOk;
  {
    const std::lock_guard guard(mutex_);
    if (!plan_.empty()) {
      next = plan_.front();
      plan_.pop_front();
    }
    received_.push_back({request, next});
  }
  switch (next) {
    case paOk:
      return {.bytes = "OK\n"};
    case paRefuse:
      return {.bytes = "NO\n"};
    case paClose:
      return {};
    case paDelay:
      std::this_thread::sleep_for(kDelay);
      return {.bytes = " OK\r\n"};
  }
  return {};
}

}  // namespace explore::twopc
