// The descriptor owner and the deadline-driven wait, on pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "core/common/internal/deadline_poll.h"
#include "core/common/internal/unique_fd.h"

namespace core {
namespace {

using std::chrono::milliseconds;

// F_GETFD only reads the descriptor's flags, so the probe changes nothing, and it fails once the
// number is closed. A false answer relies on no other open having reused the number meanwhile.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

Pipe makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(UniqueFdTest, ClosesExactlyOnceOnEveryPathOut) {
  Pipe pipe = makePipe();
  // Kept as plain numbers, because an owner gives -1 once it is moved from or closed and the
  // kernel must still be asked about the old descriptor.
  const int readFd = pipe.readEnd.get();
  const int writeFd = pipe.writeEnd.get();
  {
    const UniqueFd moved(std::move(pipe.readEnd));
    EXPECT_EQ(pipe.readEnd.get(), -1);
    EXPECT_TRUE(isOpen(readFd));
  }
  EXPECT_FALSE(isOpen(readFd));

  EXPECT_TRUE(pipe.writeEnd.close());
  EXPECT_FALSE(isOpen(writeFd));
  EXPECT_EQ(pipe.writeEnd.get(), -1);
  EXPECT_FALSE(pipe.writeEnd.close());  // nothing left to close
}

TEST(UniqueFdTest, MoveAssignmentClosesWhatItReplaces) {
  Pipe first = makePipe();
  Pipe second = makePipe();
  const int replaced = first.readEnd.get();
  const int taken = second.readEnd.get();
  // The source gives up its descriptor first and is left with -1; reset then closes the one held
  // here before storing the new one.
  first.readEnd = std::move(second.readEnd);
  EXPECT_FALSE(isOpen(replaced));
  EXPECT_EQ(first.readEnd.get(), taken);
  EXPECT_TRUE(isOpen(taken));
}

TEST(PollUntilTest, ReportsAReadyDescriptorAtOnce) {
  const Pipe pipe = makePipe();
  ASSERT_EQ(::write(pipe.writeEnd.get(), "x", 1), 1);
  pollfd entry{.fd = pipe.readEnd.get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(pollUntil({&entry, 1}, deadlineAfter(10'000)), 1);
  EXPECT_NE(entry.revents & POLLIN, 0);
}

TEST(PollUntilTest, AnExpiredOrZeroDeadlineDoesNotWait) {
  const Pipe pipe = makePipe();
  pollfd entry{.fd = pipe.readEnd.get(), .events = POLLIN, .revents = 0};
  // The time left is negative and is clamped to 0, so poll looks once and returns; below,
  // deadlineAfter turns -5 into now, with the same result.
  EXPECT_EQ(pollUntil({&entry, 1}, PollClock::now() - milliseconds(50)), 0);
  EXPECT_EQ(pollUntil({&entry, 1}, deadlineAfter(-5)), 0);
}

// A signal that interrupts the wait must neither end it early nor restart
// its whole time-out.
TEST(PollUntilTest, ASignalNeitherEndsNorRestartsTheWait) {
  struct sigaction quiet {};
  // The handler does nothing but has to be there: the default action of SIGUSR1 would end the
  // process.
  quiet.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);  // no SA_RESTART: poll sees EINTR

  const Pipe pipe = makePipe();
  pollfd entry{.fd = pipe.readEnd.get(), .events = POLLIN, .revents = 0};
  // The signal has to reach the thread that polls, so it is sent to that thread and not to the
  // process, where either thread might take it.
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  const auto start = PollClock::now();
  // With a signal about every 20 ms, a wait that restarted its 200 ms each time would not end
  // while the interrupter runs, and one that stopped at EINTR would return -1.
  const int ready = pollUntil({&entry, 1}, start + milliseconds(200));
  const auto waited = PollClock::now() - start;
  done = true;
  // Joined before the former action is restored, so that no further SIGUSR1 is sent under it.
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(ready, 0);
  EXPECT_GE(waited, milliseconds(200));
  EXPECT_LT(waited, milliseconds(5'000));
}

}  // namespace
}  // namespace core
