// The participant server: a TCP listener that answers two-phase-commit
// requests as its options say and logs each one on standard output.
//
// Every connection is served by a thread of its own, so a connection that is
// held (silent, delay:MS, or a client that sends nothing) never delays the
// others, up to the cap on connections served at once (--max-connections,
// by default well under the open-file limit read at start). A connection
// that arrives at the cap takes the place of the one that has waited
// longest for its request line; when every connection is past its request
// line, the new one is closed at once. When threads run out, a connection
// still waiting for its request line is cut in the same way to free one.
// When descriptors or threads run out all the same, new connections are
// closed at once with a spare descriptor
// kept for that, and accepting backs off briefly instead of spinning. Each
// such run of refusals is logged twice: when it begins and, with its count,
// when it ends.
//
// The log goes through a bounded queue written by a thread of its own
// (log.h), so a reader that is slow or gone never delays an answer, and
// SIGPIPE is ignored. Log lines, one per connection once its outcome is
// known, are listed in connection.h; besides them:
//   listening on ADDR:PORT                  first, once the socket listens
//   stopping on SIGTERM | SIGINT            when a stop begins; the lines of
//                                           held connections it cuts follow
//
// Thread safety: serve() runs once per process; it blocks SIGTERM and SIGINT
// in every thread and takes them through a descriptor of its own.
#pragma once

#include "tools/participant_server/options.h"

namespace participant_server {

// Listens and serves until SIGTERM or SIGINT, then waits for every connection
// to end. Returns the exit status: 0 after a clean stop, 1 when the server
// cannot listen or cannot open its state directory (the reason on standard
// error).
int serve(const Options& options);

}  // namespace participant_server
