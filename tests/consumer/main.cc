// Builds against the installed headers and libraries and uses them.
#include <cstdio>
#include <string>

#include "core/common/bytes.h"
#include "core/common/error.h"

int main() {
  try {
    throw core::KeyError("consumer");
  } catch (const core::Error& e) {
    const std::string expected = "key not found: consumer";
    if (e.what() != expected || std::string(e.typeName()) != "KeyError" ||
        core::bytesOf("ab").size() != 2) {
      std::puts("unexpected error contents");
      return 1;
    }
  }
  return 0;
}
