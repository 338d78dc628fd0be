// Writing to a descriptor the tool shares with its caller (standard error),
// never waiting long for it.
#pragma once

#include <chrono>
#include <cstddef>

namespace cuc {

// Writes `size` bytes to `fd` by `deadline`, in pieces of at most PIPE_BUF
// bytes, each in one write(2), so a piece to a pipe goes in whole. Bounded
// on every kind of descriptor the tool can tell, whoever else writes to it,
// without changing the caller's open file description (other processes
// share it): a socket is written with MSG_DONTWAIT; a pipe, FIFO, terminal,
// or a descriptor whose kind cannot be told, under the interval timer
// (WaitInterrupt), which interrupts a write still waiting at the deadline
// (on a terminal, room to write is no promise of room for the piece); a
// regular file or the null device, which waits for no reader, as it is. (A
// regular file on a file system whose server stopped answering, FUSE or a
// network volume, can still hold the write in the kernel, where no signal
// ends it.) Returns true when all of it was written, false when time ran
// out or the descriptor refused it (what was written stays written, and
// `written`, when given, says how much). A deadline already past still
// tries, without waiting. Makes no allocation.
// Where the timer cannot be had, a pipe is written a piece at a time once
// poll says it has room (room for a piece, unless another writer takes it
// first); any other descriptor that may wait is not written.
bool WriteWithin(int fd, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline,
                 std::size_t* written = nullptr);

}  // namespace cuc
