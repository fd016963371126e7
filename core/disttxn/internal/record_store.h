// Where durable records live for the decision log and the participant
// server's state: records of bytes, appended in order and durable once
// synced. Errors are thrown as core::Error; a store whose sync failed
// refuses everything after it (the records may or may not have reached the
// disk: only a store opened again can tell).
//
// Thread safety: none of its own; its user serialises the calls.
#pragma once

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
  // Writes record after the earlier ones; durable after the next sync().
  virtual void append(const Bytes& record) = 0;
  // Makes every appended record durable.
  virtual void sync() = 0;
};

}  // namespace core::disttxn
