// Finding a state of the search again from a fresh start, by the chain of
// fingerprints that led to it.
//
// Thread safety: each call uses runs of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tla_explore/component.h"

namespace explore {

// The steps from a fresh run of component under options (the search's own,
// search defaults filled in) through states with the fingerprints of chain,
// in order: at each state the first enabled step whose successor has the
// next fingerprint. Throws std::logic_error when no step leads on.
std::vector<std::string> pathByFingerprints(const Component& component, const Options& options,
                                            const std::vector<std::uint64_t>& chain);

}  // namespace explore
