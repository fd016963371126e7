// tla_explore built where Open MPI was not installed: --mpi says so.
#include "tools/tla_explore/mpi_exploration.h"

namespace explore {

bool mpiAvailable() { return false; }

int runMpiExploration(const Command& /*command*/, std::string_view /*program*/,
                      std::ostream& /*out*/, ProgressLine& /*progress*/) {
  throw UsageError(
      "--mpi: this tla_explore was built without MPI (Open MPI was not found when it was "
      "built; install Debian's openmpi-bin and libopenmpi-dev and build it again)");
}

}  // namespace explore
