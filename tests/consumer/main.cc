// Builds against the installed headers and libraries and uses each component.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/bytes.h"
#include "core/common/error.h"
#include "core/disttxn/disttxn.h"
#include "core/mvcc/mvcc.h"
#include "core/raft/raft.h"
#include "core/wal/wal.h"

namespace {

// Catches through the base class, so the message and the type name must both survive being seen as
// a core::Error.
bool errorsWork() {
  try {
    throw core::KeyError("consumer");
  } catch (const core::Error& e) {
    return e.what() == std::string("key not found: consumer") &&
           std::string(e.typeName()) == "KeyError" && core::bytesOf("ab").size() == 2;
  }
  return false;
}

// Plays the network by hand: each request goes straight to a peer's handler and the handler's
// reply straight back to n1. With three nodes, n1 needs one vote besides its own, and its first
// entry is committed at index 1 once a majority holds it.
bool raftElectsAndCommits() {
  using namespace core::raft;
  auto cluster = newRaftCluster();
  for (const char* id : {"n1", "n2", "n3"}) {
    addNode(*cluster, id);
  }
  auto leader = cluster->nodes.at("n1");
  becomeCandidate(*leader);
  const std::vector<RaftMessage> requests = requestVote(*leader);
  for (std::size_t k = 0; k < requests.size(); ++k) {
    // Requests match peers by position: requests[k] is meant for peers[k].
    handleVoteReply(*leader, handleRequestVote(*cluster->nodes.at(leader->peers[k]), requests[k]));
  }
  appendLog(*leader, "set x 1", core::bytesOf("1"));
  for (const NodeId& peer : leader->peers) {
    handleAppendReply(*leader, peer,
                      handleAppendEntries(*cluster->nodes.at(peer), appendEntries(*leader, peer)));
  }
  return isLeader(*leader) && leader->commitIndex == 1;
}

// The order of the writes makes the deadlock: first holds "a" and second holds "b" before either
// asks for the other's key.
bool mvccCommitsAndDetectsDeadlock() {
  using namespace core::mvcc;
  auto manager = newTxnManager(30000);
  auto first = beginTxn(*manager, 0);
  auto second = beginTxn(*manager, 0);
  const bool wrote = write(*manager, *first, "a", core::bytesOf("1")) &&
                     write(*manager, *second, "b", core::bytesOf("2"));
  // Each now writes the other's key: the second refusal closes a wait cycle
  // and aborts the younger transaction.
  const bool refused = !write(*manager, *first, "b", core::bytesOf("3")) &&
                       !write(*manager, *second, "a", core::bytesOf("4"));
  const bool committed = commit(*manager, *first);
  // Begun after the commit, so its snapshot includes the value that first wrote to "a".
  auto reader = beginTxn(*manager, 0);
  const auto [found, value] = read(*manager, *reader, "a");
  return wrote && refused && committed && second->state == tsAborted && found &&
         value == core::bytesOf("1");
}

// Runs both phases with a single participant that has an empty address and port 0.
bool localTwoPhaseCommit() {
  using namespace core::disttxn;
  auto manager = newDistTxnManager();
  auto txn = beginTransaction(*manager, "coord");
  addParticipant(*txn, "orders", "", 0);
  return prepare(*txn) && commit(*txn) && txn->state == dtsCommitted;
}

bool walKeepsWhatWasSynced() {
  using namespace core::wal;
  std::string dir = (std::filesystem::temp_directory_path() / "dbcore-consumer-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so dir holds the real path from here on.
  if (::mkdtemp(dir.data()) == nullptr) {
    return false;
  }
  bool kept = false;
  {
    // The scope closes the log before it is opened again below, so the entry must come back from
    // the file and not from the first object.
    auto opened = openWal(dir + "/wal");
    append(*opened.wal, core::bytesOf("entry"));
    sync(*opened.wal);
  }
  {
    auto reopened = openWal(dir + "/wal");
    const auto records = readFrom(*reopened.wal, 1);
    kept = records.size() == 1 && records[0].payload == core::bytesOf("entry");
  }
  // The in-memory layer's crash image is part of the package too.
  auto memory = std::make_shared<MemoryFileLayer>();
  auto inMemory = openWal("/wal", {memory});
  // Never synced, so the crash image must not contain it: here an empty read is the success.
  append(*inMemory.wal, core::bytesOf("lost"));
  const bool lost = readFrom(*openWal("/wal", {memory->crashImage()}).wal, 1).empty();
  // Reached whether or not the entry was kept, so a failed check leaves no directory behind.
  std::filesystem::remove_all(dir);
  return kept && lost;
}

}  // namespace

int main() {
  // The checks run in order and stop at the first that fails; the exit status tells the caller.
  if (!errorsWork() || !raftElectsAndCommits() || !mvccCommitsAndDetectsDeadlock() ||
      !localTwoPhaseCommit() || !walKeepsWhatWasSynced()) {
    std::puts("a component did not behave as installed");
    return 1;
  }
  return 0;
}
