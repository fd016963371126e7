/*
 * Turns the settings of an exploration into runs that check the transaction manager. The options
 * are first reduced to bounds; when none is in force a plain MvccRun is made, otherwise a
 * BoundedMvccRun, both with no fault planted. Reclamation is read apart from the bounds and passed
 * to either kind. Construction goes through one virtual function, so a variant can swap the run
 * and keep the reading of settings.
 */
#include "tools/tla_explore/mvcc/mvcc_component.h"

#include <array>
#include <limits>
#include <memory>
#include <string_view>

#include "tools/tla_explore/mvcc/mvcc_run.h"

namespace explore::mvcc {
namespace {

// 0 stands for no bound; random schedules keep kMaxRunning transactions
// at once whatever the bounds. The search's bounds are the smallest that
// hold a wait cycle of three writers, a lost update, and a reader whose
// snapshot hides a later commit.
constexpr std::array<SettingDeclaration, 4> kSettings{{
    {.name = "max-transactions",
     .standard = 0,
     .forSearch = 3,
     .least = 0,
     .most = 1'000'000,
     .help = "transactions begun in all (0: no bound; the search needs one)",
     .searchNeedsBound = true},
    {.name = "keys",
     .standard = kKeyCount,
     .forSearch = kKeyCount,
     .least = 1,
     .most = kKeyCount,
     .help = "keys read and written, k1 up to k3"},
    {.name = "max-operations",
     .standard = 0,
     .forSearch = 2,
     .least = 0,
     .most = 1000,
     .help = "reads and writes per transaction (0: no bound; the search needs one)",
     .searchNeedsBound = true},
    {.name = "reclaim",
     .standard = 0,
     .forSearch = 0,
     .least = 0,
     .most = 1,
     .help = "1: the manager frees versions that no running transaction can read"},
}};

// The largest size_t lets the bounded run compare counts against an absent bound with no special
// case: a count below it always passes.
std::size_t boundOrNone(std::uint64_t value) {
  return value == 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(value);
}

}  // namespace

std::span<const SettingDeclaration> MvccComponent::settings() const { return kSettings; }

std::optional<MvccBounds> MvccComponent::boundsOf(const Options& options) const {
  const std::uint64_t transactions = setting(options, "max-transactions");
  const std::uint64_t keys = setting(options, "keys");
  const std::uint64_t operations = setting(options, "max-operations");
  // One setting away from these values is enough for bounds: keys = 2 with both others 0 gives two
  // keys and unlimited transactions and operations.
  if (transactions == 0 && keys == kKeyCount && operations == 0) {
    return std::nullopt;
  }
  return MvccBounds{.transactions = boundOrNone(transactions),
                    .keys = static_cast<int>(keys),
                    .operations = boundOrNone(operations)};
}

std::unique_ptr<Run> MvccComponent::start(const Options& options) const {
  return makeRun(boundsOf(options), setting(options, "reclaim") != 0);
}

std::unique_ptr<Run> MvccComponent::makeRun(const std::optional<MvccBounds>& bounds,
                                            bool reclaim) const {
  // The choice changes more than the limits: a bounded run also draws its steps uniformly and
  // names written values after their writer.
  if (bounds) {
    return std::make_unique<BoundedMvccRun>(*bounds, pfNone, reclaim);
  }
  return std::make_unique<MvccRun>(pfNone, reclaim);
}

}  // namespace explore::mvcc

namespace explore {

std::unique_ptr<Component> makeMvccComponent() { return std::make_unique<mvcc::MvccComponent>(); }

}  // namespace explore
