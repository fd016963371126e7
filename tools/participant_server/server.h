// The participant server: a TCP listener that answers two-phase-commit
// requests as its options say and logs each one on standard output.
//
// Every connection is served by a thread of its own, so a connection that is
// held (silent, delay:MS, or a client that sends nothing) never delays the
// others. Log lines, one per connection, are written whole and flushed:
//   listening on ADDR:PORT                  first, once the socket listens
//   DISTTXN ID OP -> OK | NO | OK after MS ms | closed without a reply | no answer
//   malformed request "LINE" -> NO          (LINE escaped, at most 64 bytes)
//   connection closed before a request line
//   no request line within 10000 ms, closed
//   stopping on SIGTERM | SIGINT            last
//
// Thread safety: serve() runs once per process; it blocks SIGTERM and SIGINT
// in every thread and takes them through a descriptor of its own.
#pragma once

#include "tools/participant_server/options.h"

namespace participant_server {

// Listens and serves until SIGTERM or SIGINT, then waits for every connection
// to end. Returns the exit status: 0 after a clean stop, 1 when the server
// cannot listen (the reason on standard error).
int serve(const Options& options);

}  // namespace participant_server
