// Writing to a descriptor the tool shares with its caller (standard error),
// never waiting long for it.
#pragma once

#include <chrono>
#include <cstddef>

namespace cuc {

// Writes `size` bytes to the blocking descriptor `fd` by `deadline`, in
// pieces of at most PIPE_BUF bytes, each written in one write(2) once poll
// says the descriptor takes it, so each piece goes in whole and no write
// waits for room. The caller's open file description is never changed
// (other processes share it). Returns true when all of it was written,
// false when time ran out or the descriptor refused it (what was written
// stays written). A deadline already past still tries, without waiting.
// Makes no allocation: safe where memory has run out.
bool WriteWithin(int fd, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);

}  // namespace cuc
