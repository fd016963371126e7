// How GoogleTest shows the component's values in failure messages.
#pragma once

#include <ostream>

#include "core/disttxn/disttxn.h"

namespace core::disttxn {

inline void PrintTo(DistTxnState state, std::ostream* out) { *out << toString(state); }

inline void PrintTo(const Participant& p, std::ostream* out) {
  *out << "{" << p.nodeId << " at \"" << p.host << "\":" << p.port << ", prepared " << p.prepared
       << ", committed " << p.committed << ", aborted " << p.aborted << "}";
}

}  // namespace core::disttxn
