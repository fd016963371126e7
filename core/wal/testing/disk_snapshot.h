// Every file of a directory on a memory layer with its bytes, to show that
// an operation changed nothing. For the tests of core/wal only.
#pragma once

#include <map>
#include <string>

#include "core/wal/memory_file_layer.h"

namespace core::wal::testing {

inline std::map<std::string, Bytes> filesIn(MemoryFileLayer& files, const std::string& directory) {
  std::map<std::string, Bytes> contents;
  for (const auto& name : files.listDirectory(directory)) {
    contents[name] = files.contents(joinPath(directory, name)).value_or(Bytes{});
  }
  return contents;
}

}  // namespace core::wal::testing
