// What the registry keeps of ended transactions (internal to the
// component): the watch that each coordinator operation keeps over its
// transaction, which marks the transaction ended once the operation has
// ended it and, for a manager with forgetEnded, drops it from the registry.
//
// Thread safety: the watch takes the transaction's lock and then, after it
// let go of it, the manager's, so the two are never held together.
#pragma once

#include "core/disttxn/disttxn.h"

namespace core::disttxn {

// Declared before the operation takes the transaction's lock, so that it
// looks at the outcome once the lock is let go.
class EndWatch {
 public:
  explicit EndWatch(DistributedTransaction& txn) : txn_(txn) {}
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;
  // May drop the registry's reference, the last one when the caller reached
  // the transaction through the registry alone: nothing may touch the
  // transaction after it.
  ~EndWatch();

 private:
  DistributedTransaction& txn_;
};

}  // namespace core::disttxn
