// NodeMap: a hash map keyed by node identifier whose at() raises
// core::KeyError ("key not found: " + id) for an identifier that is not there.
//
// It is a std::unordered_map in every other way (find, contains,
// iteration, operator[], insert_or_assign), so callers test membership and
// iterate as with the standard map; only the checked lookup changes its
// error. Thread safety: as std::unordered_map.
#pragma once

#include <string>
#include <unordered_map>

#include "core/common/error.h"

namespace core::raft {

template <typename V>
class NodeMap : public std::unordered_map<std::string, V> {
 public:
  using std::unordered_map<std::string, V>::unordered_map;

  // The value under id. Throws core::KeyError when id is not a key.
  V& at(const std::string& id) { return checkedFind(*this, id); }
  const V& at(const std::string& id) const { return checkedFind(*this, id); }

 private:
  template <typename Self>
  static auto& checkedFind(Self& self, const std::string& id) {
    auto found = self.find(id);
    if (found == self.end()) {
      throw core::KeyError(id);
    }
    return found->second;
  }
};

}  // namespace core::raft
