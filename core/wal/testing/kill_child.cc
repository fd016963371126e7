// The child of the kill -9 test: appends to the log in the directory given
// as its one argument, from where the log ends, in batches of one to eight
// records (some through appendAndWait), and after each sync writes the
// number of the last durable record on a line of standard output. It runs
// until it is killed.
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "core/wal/testing/payload.h"
#include "core/wal/wal.h"

int main(int argc, char** argv) {
  using namespace core::wal;
  if (argc != 2) {
    std::fputs("usage: wal_kill_child DIRECTORY\n", stderr);
    return 2;
  }
  auto [wal, recovery] = openWal(argv[1], {.segmentSizeLimit = std::uint64_t{64} << 10});
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  while (true) {
    const auto batch = 1 + random() % 8;
    if (batch == 1) {
      appendAndWait(*wal, testing::payloadOf(lastNumber(*wal) + 1));
    } else {
      for (unsigned k = 0; k < batch; ++k) {
        append(*wal, testing::payloadOf(lastNumber(*wal) + 1));
      }
      sync(*wal);
    }
    const auto line = std::to_string(lastDurableNumber(*wal)) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return 1;
    }
  }
}
