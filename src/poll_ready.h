// Waiting for descriptors, no later than a deadline.
#pragma once

#include <poll.h>

#include <chrono>

namespace cuc {

// Waits until any of `fds` shows one of its events (an error or hang-up
// counts: the next read or write reports it), or `deadline` has passed,
// retrying on EINTR. A deadline already past still looks once, without
// waiting. Returns 0 when one is ready, ETIMEDOUT when time ran out, or an
// errno value.
int PollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline);

// The same for one descriptor: readable (PollReadable) or taking a write (PollWritable).
int PollReadable(int fd, std::chrono::steady_clock::time_point deadline);
int PollWritable(int fd, std::chrono::steady_clock::time_point deadline);

// Sleeps about `duration`; a signal only shortens it.
void SleepFor(std::chrono::nanoseconds duration);

}  // namespace cuc
