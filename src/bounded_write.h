// Writing to a descriptor the tool shares with its caller (standard error),
// never waiting long for it.
#pragma once

#include <chrono>
#include <cstddef>

namespace cuc {

// Writes `size` bytes to `fd` by `deadline`, in pieces of at most PIPE_BUF
// bytes, each in one write(2), so a piece to a pipe goes in whole. Bounded
// on every kind of descriptor, whoever else writes to it, without changing
// the caller's open file description (other processes share it) or timers:
// a socket is written with MSG_DONTWAIT; a pipe, FIFO or terminal under a
// helper thread that interrupts a write still waiting at the deadline (on a
// terminal, room to write is no promise of room for the piece); a regular
// file or any other device, which waits for no reader, as it is. Returns
// true when all of it was written, false when time ran out or the
// descriptor refused it (what was written stays written). A deadline
// already past still tries, without waiting. Makes no allocation of its
// own; where even a helper thread cannot be had (memory has run out), a
// pipe or terminal is written once poll says it takes data.
bool WriteWithin(int fd, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);

}  // namespace cuc
