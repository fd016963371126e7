// Where the console report goes: standard output, written straight to its
// descriptor so that a report that cannot be written (standard output
// closed, a full disk, a reader that went away) is noticed with its reason
// instead of passing for success.
//
// The stream buffers until it is flushed (the console formatter flushes
// every line) and then writes the whole buffer. After the first failed
// write it writes nothing more: the stream's bad bit is set and the reason
// is kept for reportWriteError.
//
// Thread safety: the stream is process-wide and meant for the runner's one
// thread; reportWriteError may be read from that thread only.
#pragma once

#include <iosfwd>
#include <string>

namespace faithfulness {

// The stream that the console report is written to. The first call checks
// that standard output is open; a closed one counts as a failed write.
[[nodiscard]] std::ostream& reportStream();

// Flushes the report stream and returns the errno of the first write to it
// that failed, or 0 when everything written so far reached standard output.
[[nodiscard]] int reportWriteError();

// The line that tells on standard error that the report was lost, for the
// errno that reportWriteError returned.
[[nodiscard]] std::string reportLostMessage(int error);

}  // namespace faithfulness
