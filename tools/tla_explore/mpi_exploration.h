// The exhaustive search spread over the processes of an MPI job
// (tla_explore --exhaustive --mpi, started by mpirun), so that a search
// can use the memory and cores of several machines.
//
// Each process (rank) owns the states whose fingerprints map to it (the
// upper half of the fingerprint modulo the number of ranks) and keeps only
// those: their fingerprints in its visited set, their records (own number,
// parent's rank and number, fingerprint: 16 bytes a state) and, for the
// level to expand, their compact forms. The search goes level by level as
// the threaded one does: each rank expands the states of the level it
// owns, sends every successor (its compact form, its parent's number and
// its fingerprint) to the successor's owner in batches, and the owner keeps
// those whose fingerprints are new for the next level. The level ends when
// every rank has received every batch sent to it (an all-to-all exchange
// of the batches each rank sent to each other), and the ranks then sum
// their figures and decide together whether the search goes on.
//
// So every rank count visits the same states, takes the same steps and
// reaches the same verdict as the threaded search: a level that holds a
// violation is checked to its end, and the violating state with the least
// fingerprint over all ranks is reported. Its path is rebuilt from the
// parents' records, rank by rank, and shrunk and reported by rank 0,
// which alone prints and writes traces.
//
// Each rank takes its steps in a child process (expansion_child.h), so a
// crash of the code under test (a fatal signal, an abort) ends the child
// and not the job: it is a violation named by the signal, of the state the
// child was expanding, and outranks the invariants' violations of its level
// as it does in the threaded search. Its path is rebuilt from the records
// as a violation's is, and found again and shrunk by rank 0 in children of
// its own; the report ends as the threaded search's does ("the exploration
// ended with that crash") and the exit status is 1.
//
// Thread safety: one thread of the explorer per process (MPI may have its
// own); call it from main.
#pragma once

#include <ostream>
#include <string_view>

#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/progress.h"

namespace explore {

// Whether this tla_explore was built with MPI.
bool mpiAvailable();

// Carries out command (command.mpi and command.exhaustive set) as one rank
// of the MPI job that mpirun started: rank 0 reports on out and progress as
// runCommand does, the others print nothing. Returns runCommand's exit
// status, the same on every rank. program names the program in messages.
// Throws UsageError where tla_explore was built without MPI.
int runMpiExploration(const Command& command, std::string_view program, std::ostream& out,
                      ProgressLine& progress);

}  // namespace explore
