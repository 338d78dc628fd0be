// Waiting for a descriptor to become readable, no later than a deadline.
#pragma once

#include <chrono>

namespace cuc {

// One poll(2) for POLLIN on `fd` that returns by `deadline` at the latest
// (sooner for very long waits; callers loop). Returns poll's result: -1 with
// errno set (EINTR included, for the caller to retry), 0 when time ran out.
int PollReadable(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace cuc
