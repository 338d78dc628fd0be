// Waiting for a descriptor to become readable, no later than a deadline.
#pragma once

#include <chrono>

namespace cuc {

// Waits until `fd` is readable or `deadline` has passed, retrying on EINTR.
// Returns 0 when readable, ETIMEDOUT when time ran out, or an errno value.
int PollReadable(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace cuc
