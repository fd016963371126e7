// Running part of the explorer in a child process (fork without exec), so
// that the code under test may crash without taking the explorer with it.
//
// The child gets a pipe for its record (crash_record.h) and the parent's
// standard streams; SIGINT and SIGTERM request a stop in it
// (stop_request.h), and a fatal signal writes its record and ends it (with
// no core file: the parent reports the crash, and its trace replays it).
// While the parent waits, SIGINT and SIGTERM that reach the parent alone
// are passed on to the child, and request a stop of the parent too.
//
// Thread safety: call it from a process with one thread (fork copies only
// the caller's thread); one call at a time.
#pragma once

#include <functional>
#include <string>

namespace explore {

struct ChildEnd {
  int exitStatus = -1;   // the child's exit status, when it exited
  int signal = 0;        // the signal that ended it, or 0
  std::string record{};  // everything it wrote to its record pipe
};

// Runs body(recordFd) in a child and waits for it; the child exits with
// what body returns (kExitInternal for an exception that escapes it),
// having flushed its standard streams. Throws std::system_error when no
// child can be made.
ChildEnd runInChild(const std::function<int(int recordFd)>& body);

// In a child whose crashes are findings, reported by its parent: no core
// file for each of the many crashing replays that shrinking makes.
void leaveNoCoreFile();

// Writes text to fd in full (for a child's answer on its record pipe).
void writeRecord(int fd, const std::string& text);

}  // namespace explore
