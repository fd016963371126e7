// Salvage: reading what can still be trusted of a log that openWal refuses
// as corrupt, and cutting it there once the caller has decided to.
//
//   const SalvagedWal found = salvageWal("/var/lib/node/wal");
//   // found.trusted: every record before the first damaged one, in order
//   // found.damaged: the runs of records that cannot be read
//   // found.intact:  whole records after the damage, each checksum intact
//   auto [wal, recovery] = cutAtDamage("/var/lib/node/wal", found);
//
// salvageWal only reads: it changes nothing on disk, so a caller that
// finds the damage beyond repair leaves the files as the corruption left
// them. It classifies as openWal does: a damaged record after which the last
// segment holds nothing that proves it durable is a torn tail (never synced,
// left out of the result, not reported as damage); every other damaged,
// misnumbered or contradictory record, every segment whose header is not
// one of this format and every missing segment is damage. After the first
// damage it goes on reading: each 8-byte boundary is tried for a whole
// record with a matching checksum and a number above the last one found, so
// records that the damage did not touch are still seen (a caller may use
// them as evidence, not as part of the log: what lies between them is
// unknown).
//
// cutAtDamage is the rewrite: it drops the log from the first damaged record
// on (segments newest first, each removal synced, then the cut of the
// damaged segment, synced) and opens what is left, so the next record
// appended takes the first damaged record's number. A crash during it leaves
// the log as it was, or a prefix of it that still holds the trusted records.
//
// Thread safety: both functions work on the files alone; nothing else may
// use the directory while they run (no Wal may be open on it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wal/log.h"

namespace core::wal {

// Consecutive records that cannot be read.
struct DamagedRun {
  std::uint64_t firstNumber = 0;  // the first record of the run
  // How many records the run spans: 0 for damaged bytes between records
  // that lose none; for a run that reaches the end of the log, 1 (at least
  // one, how many is unknown).
  std::uint64_t count = 0;
  std::string file;          // where the run starts (for a missing segment: the next file)
  std::uint64_t offset = 0;  // where in file the run starts
  // How many bytes the run covers on disk; nothing when they are not on
  // disk at all (a missing segment), so their size is unknown.
  std::optional<std::uint64_t> bytes;
  std::string fault;  // why, in the words of openWal's corruption errors

  bool operator==(const DamagedRun&) const = default;
};

struct SalvagedWal {
  std::uint64_t firstNumber = 1;  // the number of trusted.front() (or of the first damaged record)
  // Every record from firstNumber up to the first damaged one.
  std::vector<WalRecord> trusted;
  // The damage, in order of record number; empty when openWal would open
  // the log (it holds at most a torn tail).
  std::vector<DamagedRun> damaged;
  // Whole records with a matching checksum after the first damage, in
  // order of number, gaps where the damage lies.
  std::vector<WalRecord> intact;
  // Where the trusted records end: cutAtDamage cuts cutFile at cutOffset
  // (0: the whole file goes) and removes every later segment.
  std::string cutFile;
  std::uint64_t cutOffset = 0;
  // A torn tail after the last record kept (trusted or intact): not
  // damage, never synced; cutAtDamage drops it too.
  bool tailTorn = false;

  // The number of the first record that is not trusted.
  [[nodiscard]] std::uint64_t firstDamagedNumber() const { return firstNumber + trusted.size(); }
  // The highest record number found on disk, damaged or not; firstNumber -
  // 1 when there is none.
  [[nodiscard]] std::uint64_t lastNumber() const;
};

// Reads the log in directory without changing anything; a directory
// without segments is an empty log numbered from options.firstNumber. The
// first segment's file name gives the first number when its header is
// damaged. Throws WalError of kind wekIo when a file cannot be read.
// options.files chooses the file layer.
SalvagedWal salvageWal(const std::string& directory, const WalOptions& options = {});

// Cuts the log in directory where salvaged says, durably, and opens it.
// salvaged must come from salvageWal on the same directory, unchanged
// since. options as for openWal (its firstNumber is replaced by the first
// damaged record's number).
OpenedWal cutAtDamage(const std::string& directory, const SalvagedWal& salvaged,
                      WalOptions options = {});

}  // namespace core::wal
