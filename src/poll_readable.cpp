#include "poll_readable.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>

namespace cuc {

int PollReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    // Capped so the millisecond count always fits poll's int; longer waits loop.
    const int timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
    pollfd watched{fd, POLLIN, 0};
    const int rc = poll(&watched, 1, timeout_ms);
    if (rc > 0) return 0;
    if (rc < 0 && errno != EINTR) return errno;
  }
}

}  // namespace cuc
