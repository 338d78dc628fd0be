// Waiting for a descriptor to become readable or writable, no later than a
// deadline.
#pragma once

#include <chrono>

namespace cuc {

// Waits until `fd` is readable (PollReadable) or takes a write
// (PollWritable), or `deadline` has passed, retrying on EINTR. A deadline
// already past still looks once, without waiting. Returns 0 when ready (an
// error or hang-up on `fd` counts: the next read or write reports it),
// ETIMEDOUT when time ran out, or an errno value.
int PollReadable(int fd, std::chrono::steady_clock::time_point deadline);
int PollWritable(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace cuc
