// What a run needs from the machine, checked before it starts, so that a
// search does not find out an hour in that it cannot spill its frontier or
// write the trace of what it found: the directory for frontier files (the
// search's, which it fills only once it holds half its memory budget) and
// the directory for trace files.
//
// Thread safety: plain functions.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace explore {

struct Command;

// A resource a run needs and cannot have; the message says which and why.
class ResourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why files cannot be made, written and read back in directory (as the
// search's frontier files are), or nothing when they can.
std::optional<std::string> spillDirectoryProblem(const std::string& directory);

// Why trace files cannot be written to directory, or nothing when they
// can: it is a writable directory, or one that can be made in a writable
// one.
std::optional<std::string> traceDirectoryProblem(const std::string& directory);

// Makes directory when it is missing (its parent must exist); throws
// ResourceError when it cannot.
void makeTraceDirectory(const std::string& directory);

// Throws ResourceError for the first resource that command's explorations
// need and cannot have; the trace directory only when writesTraces (a
// process of a distributed search other than the first writes none).
void checkResources(const Command& command, bool writesTraces = true);

}  // namespace explore
