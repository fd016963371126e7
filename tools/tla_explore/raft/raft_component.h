// The Raft component of tla_explore ("raft"): a cluster of real nodes and
// the network between them (raft_run.h), its settings, and its exhaustive
// search, which saves runs as bytes.
//
// Thread safety: the component is immutable; each Run it starts belongs to
// one thread at a time, and runs may be used on different threads at once.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "tools/tla_explore/component.h"
#include "tools/tla_explore/raft/raft_run.h"

namespace explore::raft {

class RaftComponent : public Component {
 public:
  std::string_view name() const override { return "raft"; }
  std::span<const SettingDeclaration> settings() const override;
  std::unique_ptr<Run> start(const Options& options) const override;
  bool searchable() const override { return true; }
  std::unique_ptr<Run> restore(const Options& options, std::string_view saved) const override;
  bool symmetric() const override { return true; }
  bool leavesOutStaleState() const override { return true; }

  // The bounds that options give.
  RaftBounds boundsOf(const Options& options) const;

 protected:
  // A fresh run; variants return variants of the run.
  virtual std::unique_ptr<RaftRun> makeRun(const RaftBounds& bounds) const;
};

}  // namespace explore::raft
