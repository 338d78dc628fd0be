#include "poll_ready.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>

namespace cuc {

namespace {

int PollFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Capped so the millisecond count always fits poll's int; longer waits loop.
    const int timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
    pollfd watched{fd, events, 0};
    const int rc = poll(&watched, 1, timeout_ms);
    if (rc > 0) return 0;
    if (rc == 0 && timeout_ms == 0) return ETIMEDOUT;
    if (rc < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

int PollReadable(int fd, std::chrono::steady_clock::time_point deadline) { return PollFor(fd, POLLIN, deadline); }

int PollWritable(int fd, std::chrono::steady_clock::time_point deadline) { return PollFor(fd, POLLOUT, deadline); }

}  // namespace cuc
