// The host reads line records from the helper's standard output, so nothing else may
// ever reach it: not a library's printf, not a debugger's backtrace, not a child
// process. Every helper calls claim_standard_output() first thing in main; from then on
// the line writers (protocol::emit and helper_io's emitLine) write to a private copy of
// the original descriptor 1, and descriptor 1 itself is standard error.
#pragma once

#include <cstddef>

namespace protocol {

// Moves the host's standard output to a private descriptor (closed in child processes),
// points descriptor 1 at standard error (or at /dev/null when there is none) and makes
// a host that stops reading lose lines instead of ending the process (SIGPIPE is
// ignored). Call it once, first thing in main, before any library runs and before any
// thread starts.
void claim_standard_output();

// The descriptor that carries line records: the private copy once
// claim_standard_output() has run, else 1 (or -1 when the host gave no standard output).
int line_output_fd();

// Writes all of `size` bytes to `fd`, going on after short writes and interruptions. A
// write error (the reader has gone) gives up silently and returns false.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace protocol
