/*
 * Maps a message kind to its enumerator's spelling; a value cast from outside the enumeration,
 * such as 6, matches no case and yields empty text.
 */
#include "core/raft/message.h"

namespace core::raft {

std::string_view toString(RaftMessageKind kind) {
  switch (kind) {
    case mkRequestVote:
      return "mkRequestVote";
    case mkVoteReply:
      return "mkVoteReply";
    case mkAppendEntries:
      return "mkAppendEntries";
    case mkAppendReply:
      return "mkAppendReply";
    case mkInstallSnapshot:
      return "mkInstallSnapshot";
    case mkInstallSnapshotReply:
      return "mkInstallSnapshotReply";
  }
  return "";
}

}  // namespace core::raft
