// The MVCC component of tla_explore: schedules of begin, read, write,
// commit and rollback over a real transaction manager, each outcome checked
// against a reference model of snapshot isolation (see mvcc_run.h for the
// steps and the invariants).
//
// Settings: max-transactions (begun in all), keys (k1 up to k3),
// max-operations (reads and writes per transaction) and reclaim (1: the
// manager frees versions no running transaction can read). Random schedules
// run without bounds by default; the exhaustive search takes 3
// transactions, 3 keys (so that three writers can wait for one another in a
// cycle) and 2 operations each (bounded_run.h), rebuilding runs by
// replaying their steps. Both run without reclamation unless told.
//
// Thread safety: the component is immutable; each Run it starts belongs to
// one thread at a time, and runs may be used on different threads at once.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "tools/tla_explore/component.h"
#include "tools/tla_explore/mvcc/bounded_run.h"

namespace explore::mvcc {

class MvccComponent : public Component {
 public:
  std::string_view name() const override { return "mvcc"; }
  std::span<const SettingDeclaration> settings() const override;
  std::unique_ptr<Run> start(const Options& options) const override;
  bool searchable() const override { return true; }

  // The bounds that options give; nothing when they bound nothing.
  std::optional<MvccBounds> boundsOf(const Options& options) const;

 protected:
  // A fresh run within the bounds, or without any, reclaiming or not;
  // variants return variants of the run.
  virtual std::unique_ptr<Run> makeRun(const std::optional<MvccBounds>& bounds, bool reclaim) const;
};

}  // namespace explore::mvcc

namespace explore {

// The component named "mvcc".
std::unique_ptr<Component> makeMvccComponent();

}  // namespace explore
