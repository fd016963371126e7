/*
 * Declares the settings of the Raft exploration, with their ranges and defaults, and turns chosen
 * options into runs. Options pass through boundsOf(), which reads the settings by name into a
 * RaftBounds, and then to makeRun(), which constructs the run. start() hands that run out as it
 * is, while restore() first loads a saved state into it. As both go through the virtual makeRun(),
 * a subclass that overrides it changes new and restored runs alike.
 */
#include "tools/tla_explore/raft/raft_component.h"

#include <array>

namespace explore::raft {
namespace {

// The search defaults are small enough to finish in seconds in a release
// build and large enough for elections of two terms to race over one
// command; cuts add no behaviour (any message may be held back or dropped
// anyway), only make it likelier in random schedules, so the search leaves
// them out.
constexpr std::array<SettingDeclaration, 11> kSettings{{
    {.name = "nodes",
     .standard = 3,
     .forSearch = 3,
     .least = 3,
     .most = 5,
     .help = "nodes in the cluster"},
    {.name = "max-term",
     .standard = 6,
     .forSearch = 2,
     .least = 1,
     .most = 1000,
     .help = "no node stands for a term above N"},
    {.name = "max-commands",
     .standard = 6,
     .forSearch = 1,
     .least = 0,
     .most = 1000,
     .help = "client commands appended in all"},
    {.name = "max-messages",
     .standard = 10,
     .forSearch = 2,
     .least = 0,
     .most = 1000,
     .help = "messages in flight at once (0: no bound)"},
    {.name = "max-copies",
     .standard = 0,
     .forSearch = 0,
     .least = 0,
     .most = 1000,
     .help = "identical messages in flight at once (0: no bound; 1: a set)"},
    {.name = "partitions",
     .standard = 1,
     .forSearch = 0,
     .least = 0,
     .most = 1,
     .help = "1: the network may be cut and healed"},
    {.name = "max-restarts",
     .standard = 2,
     .forSearch = 0,
     .least = 0,
     .most = 1000,
     .help = "node restarts in all"},
    {.name = "max-corruptions",
     .standard = 0,
     .forSearch = 0,
     .least = 0,
     .most = 2,
     .help = "crashes with a bit flipped in a synced record of the node's log, in all"},
    {.name = "max-snapshots",
     .standard = 2,
     .forSearch = 1,
     .least = 0,
     .most = 1000,
     .help = "snapshots the nodes take in all"},
    {.name = "conflict-hints",
     .standard = 1,
     .forSearch = 1,
     .least = 0,
     .most = 1,
     .help = "1: a refused append reply carries a conflict hint"},
    {.name = "repair",
     .standard = 0,
     .forSearch = 0,
     .least = 0,
     .most = 1,
     .help = "1: a node whose damaged disk does not open comes back repairing its log"},
}};

}  // namespace

// The span points into a constant with static storage, so it outlives the component.
std::span<const SettingDeclaration> RaftComponent::settings() const { return kSettings; }

// Each name here must match an entry of kSettings, so a new setting needs both a table entry and a
// line here. A zero is passed on unchanged and keeps its meaning of no bound for max-messages and
// max-copies. Symmetry and stale state are not in the table but come straight from the options.
RaftBounds RaftComponent::boundsOf(const Options& options) const {
  return RaftBounds{
      .clusterSize = static_cast<std::size_t>(setting(options, "nodes")),
      .maxTerm = setting(options, "max-term"),
      .maxCommands = static_cast<std::size_t>(setting(options, "max-commands")),
      .maxInFlight = static_cast<std::size_t>(setting(options, "max-messages")),
      .maxCopies = static_cast<std::size_t>(setting(options, "max-copies")),
      .partitions = setting(options, "partitions") == 1,
      .maxRestarts = static_cast<std::size_t>(setting(options, "max-restarts")),
      .maxCorruptions = static_cast<std::size_t>(setting(options, "max-corruptions")),
      .maxSnapshots = static_cast<std::size_t>(setting(options, "max-snapshots")),
      .conflictHints = setting(options, "conflict-hints") == 1,
      .repair = setting(options, "repair") == 1,
      .symmetry = options.symmetry,
      .staleState = options.staleState,
  };
}

std::unique_ptr<Run> RaftComponent::start(const Options& options) const {
  return makeRun(boundsOf(options));
}

// The options must give the node count and repair setting the state was saved under, because
// load() takes both from the run and not from the bytes. With 5 nodes, for example, it would read
// the network of a 3-node state as a fourth node. Bytes it cannot read make it throw
// std::invalid_argument, and the run is then freed.
std::unique_ptr<Run> RaftComponent::restore(const Options& options, std::string_view saved) const {
  std::unique_ptr<RaftRun> run = makeRun(boundsOf(options));
  run->load(saved);
  return run;
}

std::unique_ptr<RaftRun> RaftComponent::makeRun(const RaftBounds& bounds) const {
  return std::make_unique<RaftRun>(bounds);
}

}  // namespace explore::raft
