// Where durable records live for the decision log and the participant
// server's state: records of bytes, appended in order and durable once
// synced. Errors are thrown as core::Error; a store whose sync failed
// refuses everything after it (the records may or may not have reached the
// disk: only a store opened again can tell).
//
// Thread safety: append and sync may be called from several threads at
// once; sync calls that overlap share the work (group commit) where the
// store can.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/bytes.h"

namespace core::disttxn {

class RecordStore {
 public:
  RecordStore() = default;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;
  virtual ~RecordStore() = default;

  // Every record the store held when it was opened, in order.
  virtual std::vector<Bytes> recovered() = 0;
  // Writes record after the earlier ones and returns a ticket for it; it is
  // durable once sync of that ticket (or a later one) returns.
  virtual std::uint64_t append(const Bytes& record) = 0;
  // Returns once the record of ticket, and every one before it, is durable.
  virtual void sync(std::uint64_t ticket) = 0;
};

}  // namespace core::disttxn
