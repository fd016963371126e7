// The MVCC component of tla_explore: schedules of begin, read, write,
// commit and rollback over a real transaction manager, each outcome checked
// against a reference model of snapshot isolation (see mvcc_run.h for the
// steps and the invariants).
//
// Thread safety: the component is immutable; each Run it starts belongs to
// one thread at a time.
#pragma once

#include <memory>

#include "tools/tla_explore/component.h"

namespace explore {

// The component named "mvcc".
std::unique_ptr<Component> makeMvccComponent();

}  // namespace explore
