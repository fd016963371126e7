/*
 * Expands states in a forked child, so that a crash while expanding ends that process and not the
 * search. The parent packs states into request frames with push, and pump sends them over a socket
 * pair, waits, and hands the answers to a Listener. In the child, serve answers each state with
 * its successors and violations and then one expanded item, which makes room for another push. A
 * second pipe carries the crash record; it is read once the socket has ended, and becomes a Crash
 * or an exception. Callers ask ready before they push, and keep calling pump for answers to
 * arrive.
 */
#include "tools/tla_explore/expansion_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tools/tla_explore/child_process.h"
#include "tools/tla_explore/crash_record.h"
#include "tools/tla_explore/frontier.h"
#include "tools/tla_explore/stop_request.h"

namespace explore {
namespace {

// A frame is its length (4 bytes) and its bytes. A request frame holds
// states packed as the frontier packs them (the entry's parent field is the
// state's number); an answer frame holds items, each a kind and its fields.
constexpr std::size_t kFrameStates = 256;
// Checked after a state is added, so a frame may pass this by part of one entry.
constexpr std::size_t kFrameBytes = std::size_t{128} << 10;
constexpr std::size_t kFramesWaiting = 2;
constexpr std::size_t kAnswerBytes = std::size_t{256} << 10;  // an answer frame goes past this
// A power of two, because a fingerprint is masked into a slot; at 8 bytes a slot the table takes 2
// MiB.
constexpr std::size_t kAnsweredSlots = std::size_t{1} << 18;
constexpr std::size_t kHeader = sizeof(std::uint32_t);

// The first byte of each item. serve writes the fields in the order handleFrame reads them, so a
// change to one needs the same change to the other.
enum class Kind : char {
  kSuccessor = 'S',  // number, fingerprint, compact form
  kViolation = 'V',  // number, fingerprint, invariant, detail
  kExpanded = 'E',   // number, steps
  kError = 'X',      // what the expansion threw
  kNoMemory = 'M',   // an allocation failed
};

// Reads errno, so call it before anything else can change it.
std::system_error systemError(const char* what) { return {errno, std::generic_category(), what}; }

// Copies the bytes in the machine's own order, which both ends share because the child is a fork
// of the parent.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putKind(std::string& out, Kind kind) { out.push_back(static_cast<char>(kind)); }

void putText(std::string& out, std::string_view text) {
  put(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads the fields of an answer frame in order.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  template <typename T>
  T get() {
    T value{};
    need(sizeof value);
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  // The view points into the frame's bytes and lasts only as long as they do.
  std::string_view text() {
    const auto size = get<std::uint32_t>();
    need(size);
    const std::string_view text = bytes_.substr(at_, size);
    at_ += size;
    return text;
  }

 private:
  // The subtraction cannot wrap: at_ moves only past bytes already checked here, so it stays
  // within the size.
  void need(std::size_t size) const {
    if (bytes_.size() - at_ < size) {
      throw std::logic_error("the process expanding states sent a frame cut short");
    }
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Starts a frame: room for its length.
void startFrame(std::string& frame) { frame.assign(kHeader, '\0'); }

// The length leaves out its own 4 bytes: a frame of 14 bytes in all stores 10.
void setLength(std::string& frame) {
  const auto length = static_cast<std::uint32_t>(frame.size() - kHeader);
  std::memcpy(frame.data(), &length, sizeof length);
}

// Reads size bytes in full; false at the end of the stream.
bool readFully(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// False both at a clean end between frames and at an end inside one; serve stops reading in either
// case.
bool readFrame(int fd, std::string& frame) {
  std::uint32_t length = 0;
  if (!readFully(fd, reinterpret_cast<char*>(&length), sizeof length)) {
    return false;
  }
  frame.resize(length);
  return readFully(fd, frame.data(), length);
}

// Names the state in progress by its number in a crash record: the chain
// of fingerprints is the parent's.
class NumberedStates final : public FingerprintChain {
 public:
  void writeChain(int fd, std::uint32_t number) const override { writeStateLine(fd, number); }
};

// The child's life: expands each state of each request frame and answers.
[[noreturn]] void serve(const Component& component, const Options& options, int socket) {
  const bool saves = component.start(options)->save().has_value();
  const StateExpander expander(component, options, saves);
  // The last fingerprint answered in each slot. It only saves repeats: a fingerprint that lost its
  // slot to another is sent again, so the listener can meet the same successor twice.
  std::vector<std::uint64_t> answered(kAnsweredSlots, 0);
  StateExpander::Runs runs;
  const NumberedStates chain;
  std::string request;
  std::string answer;
  startFrame(answer);
  const auto flush = [&] {
    setLength(answer);
    writeRecord(socket, answer);
    startFrame(answer);
  };
  try {
    while (readFrame(socket, request)) {
      for (std::size_t offset = 0; offset < request.size();) {
        const auto [entry, after] = FrontierArena::entryAt(request, offset);
        offset = after;
        std::uint64_t steps = 0;
        const std::uint32_t number = entry.parent;
        const std::string_view state = entry.state;
        expander.expand(
            state, chain, number,
            [&](StateExpander::Successor& successor) {
              // Counted before the repeat check, so steps include successors that are not sent.
              ++steps;
              const std::uint64_t fingerprint = successor.fingerprint;
              // Also ahead of the repeat check, so a violation is reported even if its state was
              // answered before.
              if (successor.outcome.violation) {
                putKind(answer, Kind::kViolation);
                put(answer, number);
                put(answer, fingerprint);
                putText(answer, successor.outcome.violation->invariant);
                putText(answer, successor.outcome.violation->detail);
              }
              // Keeps the low 18 bits: 0x40005 and 0x5 both land in slot 5, and the later one
              // replaces the earlier.
              std::uint64_t& slot = answered[fingerprint & (kAnsweredSlots - 1)];
              // Zero marks an empty slot, so a fingerprint of zero is never taken for a repeat.
              if (slot == fingerprint && fingerprint != 0) {
                return;
              }
              slot = fingerprint;
              putKind(answer, Kind::kSuccessor);
              put(answer, number);
              put(answer, fingerprint);
              putText(answer, expander.compact(successor.run, state, successor.step));
            },
            runs);
        putKind(answer, Kind::kExpanded);
        put(answer, number);
        put(answer, steps);
        // Looked at only between states, so the items of one state stay together in one frame.
        if (answer.size() >= kAnswerBytes) {
          flush();
        }
      }
      // Sends what is left even if small: the parent may be waiting for these states before it
      // sends more.
      flush();
    }
  } catch (const std::bad_alloc&) {
    // Drops the unfinished answer, which may stop in the middle of an item.
    startFrame(answer);
    putKind(answer, Kind::kNoMemory);
    flush();
  } catch (const std::exception& error) {
    putKind(answer, Kind::kError);
    putText(answer, error.what());
    flush();
  }
  ::_exit(0);
}

}  // namespace

ExpansionChild::ExpansionChild(const Component& component, const Options& options) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw systemError("cannot make a socket for the process expanding states");
  }
  // Owned at once, so a later throw closes them.
  core::UniqueFd parentEnd(ends[0]);
  core::UniqueFd childEnd(ends[1]);
  int recordEnds[2];
  if (::pipe2(recordEnds, O_CLOEXEC) != 0) {
    throw systemError("cannot make a pipe for the process expanding states");
  }
  core::UniqueFd recordRead(recordEnds[0]);
  core::UniqueFd recordWrite(recordEnds[1]);
  // Output still buffered at the fork would exist in both processes and could be written twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    throw systemError("cannot start the process expanding states");
  }
  if (pid_ == 0) {
    // Ends with the parent, which stops it with SIGKILL or its own end;
    // stops are the parent's to handle.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no signal, so a changed parent id is the
    // only sign of it.
    if (::getppid() != parent) {
      ::_exit(0);
    }
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    // If the child kept its copy of the parent's end, its own reads would never see the stream
    // end.
    parentEnd.reset();
    recordRead.reset();
    leaveNoCoreFile();
    installCrashHandlers(recordWrite.get());
    serve(component, options, childEnd.get());
  }
  // The child's ends close here as the constructor returns. With no writer left in the parent, the
  // child's death shows as the end of both streams.
  socket_ = std::move(parentEnd);
  record_ = std::move(recordRead);
  startFrame(building_);
}

// After reap has collected the child pid_ is -1, so a process id the system may have reused is not
// killed.
ExpansionChild::~ExpansionChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Pending counts every state pushed and not yet expanded, also those in the unfinished frame: up
// to 512, so the child can have a second frame waiting while it works on the first.
bool ExpansionChild::ready() const { return pending_ < kFrameStates * kFramesWaiting; }

void ExpansionChild::push(std::uint32_t number, std::string_view state) {
  // The fingerprint field is zero because the child reads only the number and the state.
  FrontierArena::appendEntry(building_, number, 0, state);
  ++inBuilding_;
  ++pending_;
  if (inBuilding_ >= kFrameStates || building_.size() >= kFrameBytes) {
    closeFrame();
  }
}

void ExpansionChild::closeFrame() {
  setLength(building_);
  // The buffer is emptied only when all of it has gone; otherwise sent_ still marks a place inside
  // it and the new frame goes behind.
  if (sent_ == outgoing_.size()) {
    outgoing_.clear();
    sent_ = 0;
  }
  outgoing_ += building_;
  startFrame(building_);
  inBuilding_ = 0;
}

void ExpansionChild::send() {
  while (sent_ < outgoing_.size()) {
    // Must not block: the child could be blocked writing answers that only this thread reads.
    // MSG_NOSIGNAL turns a dead child into an error instead of SIGPIPE.
    const ssize_t written = ::send(socket_.get(), outgoing_.data() + sent_,
                                   outgoing_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;  // full, or the child has ended: its answers say which
    }
    sent_ += static_cast<std::size_t>(written);
  }
}

void ExpansionChild::handleFrame(std::string_view frame, Listener& listener) {
  FieldReader fields(frame);
  while (!fields.done()) {
    switch (static_cast<Kind>(fields.get<char>())) {
      case Kind::kSuccessor: {
        // Fields are read in separate statements because the order in which call arguments are
        // evaluated is not fixed.
        const auto number = fields.get<std::uint32_t>();
        const auto fingerprint = fields.get<std::uint64_t>();
        listener.successor(number, fingerprint, fields.text());
        break;
      }
      case Kind::kViolation: {
        const auto number = fields.get<std::uint32_t>();
        const auto fingerprint = fields.get<std::uint64_t>();
        std::string invariant(fields.text());
        std::string detail(fields.text());
        listener.violation(number, fingerprint, Violation{std::move(invariant), std::move(detail)});
        break;
      }
      case Kind::kExpanded: {
        const auto number = fields.get<std::uint32_t>();
        const auto steps = fields.get<std::uint64_t>();
        --pending_;
        listener.expanded(number, steps);
        break;
      }
      case Kind::kNoMemory:
        // Raised again here, so the caller sees the same exception type as if it had expanded the
        // state itself.
        throw std::bad_alloc();
      case Kind::kError:
        throw std::logic_error(std::string(fields.text()));
      default:
        throw std::logic_error("the process expanding states sent an item of no known kind");
    }
  }
}

void ExpansionChild::receive(Listener& listener) {
  constexpr std::size_t kRead = std::size_t{64} << 10;
  bool ended = false;
  for (;;) {
    const std::size_t had = incoming_.size();
    incoming_.resize(had + kRead);
    const ssize_t got = ::recv(socket_.get(), incoming_.data() + had, kRead, MSG_DONTWAIT);
    incoming_.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      // Noted but not acted on yet: whole frames that arrived before the end are still handled
      // below, then the child is reaped.
      ended = true;
    }
    // A short read means the socket is drained for now; anything later wakes the next poll.
    if (got <= 0 || static_cast<std::size_t>(got) < kRead) {
      break;
    }
  }
  std::size_t at = 0;
  while (incoming_.size() - at >= kHeader) {
    std::uint32_t length = 0;
    std::memcpy(&length, incoming_.data() + at, sizeof length);
    // A frame still incomplete stays in incoming_ for the next call: with 60 bytes of a 100-byte
    // frame here, nothing is handled.
    if (incoming_.size() - at - kHeader < length) {
      break;
    }
    // The successor text given to the listener points into incoming_, which the erase below
    // shifts, so a listener must copy what it keeps.
    handleFrame(std::string_view(incoming_).substr(at + kHeader, length), listener);
    at += kHeader + length;
  }
  incoming_.erase(0, at);
  if (ended) {
    crash_ = reap();
  }
}

// Reads the record to its end before waiting, so a child still writing it cannot block on a full
// pipe while the parent waits for its exit.
std::optional<ExpansionChild::Crash> ExpansionChild::reap() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(record_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  const CrashRecord record = parseCrashRecord(text);
  // A crash counts as one only if the handlers left a record with a signal and a step. SIGKILL
  // cannot be handled, so it leads to the exception below.
  if (WIFSIGNALED(status) && record.signal != 0 && record.step) {
    return Crash{
        .signal = WTERMSIG(status), .number = record.state.value_or(0), .step = *record.step};
  }
  if (WIFSIGNALED(status)) {
    throw std::runtime_error(
        std::string("the process expanding states was killed by ") + signalName(WTERMSIG(status)) +
        (WTERMSIG(status) == SIGKILL ? " (the kernel kills a process that runs the machine out of "
                                       "memory: --max-memory keeps the search within a budget)"
                                     : ""));
  }
  throw std::runtime_error("the process expanding states ended before it had expanded them");
}

std::optional<ExpansionChild::Crash> ExpansionChild::pump(std::chrono::milliseconds wait,
                                                          Listener& listener) {
  // The child can be reaped only once, so later calls return the same crash.
  if (crash_) {
    return crash_;
  }
  // A partial frame goes once the child has nothing else to do.
  if (inBuilding_ > 0 && pending_ == inBuilding_) {
    closeFrame();
  }
  send();
  // Asks for POLLOUT only with bytes left to send; a writable socket would otherwise end every
  // wait at once.
  pollfd ready{.fd = socket_.get(),
               .events = static_cast<short>(POLLIN | (sent_ < outgoing_.size() ? POLLOUT : 0)),
               .revents = 0};
  // A timeout and an interrupted wait look alike to the caller, which simply pumps again.
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) {
    return std::nullopt;
  }
  if ((ready.revents & POLLOUT) != 0) {
    send();
  }
  // A hang-up is also read, since the last answers may still be in the socket and receive is what
  // notices the end.
  if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    receive(listener);
  }
  return crash_;
}

}  // namespace explore
