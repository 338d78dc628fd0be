// Writing to a descriptor the tool shares with its caller (standard error),
// never waiting long for it.
#pragma once

#include <chrono>
#include <cstddef>

namespace cuc {

// Writes `size` bytes to `fd` by `deadline`, in pieces of at most PIPE_BUF
// bytes, each in one write(2). How each kind of descriptor is bounded, and
// what is beyond the bound, is the rule "a standard error that never
// drains" (docs/design.md). Returns true when all of it was written, false
// when time ran out or the descriptor refused it (what was written stays
// written, and `written`, when given, says how much). A deadline already
// past still tries, without waiting. Makes no allocation.
bool WriteWithin(int fd, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline,
                 std::size_t* written = nullptr);

}  // namespace cuc
