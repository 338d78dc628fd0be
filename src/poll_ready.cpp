#include "poll_ready.h"

#include <errno.h>
#include <time.h>

#include <algorithm>

#include "bounds.h"
#include "monotonic_clock.h"

namespace cuc {

int PollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicClock::now());
    // Capped so the millisecond count always fits poll's int; longer waits loop.
    const int timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, kLongestPoll.count()));
    const int rc = poll(fds, count, timeout_ms);
    if (rc > 0) return 0;
    if (rc == 0 && timeout_ms == 0) return ETIMEDOUT;
    if (rc < 0 && errno != EINTR) return errno;
  }
}

int PollReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd watched{fd, POLLIN, 0};
  return PollUntil(&watched, 1, deadline);
}

int PollWritable(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd watched{fd, POLLOUT, 0};
  return PollUntil(&watched, 1, deadline);
}

void SleepFor(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec request{static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
  (void)nanosleep(&request, nullptr);
}

}  // namespace cuc
