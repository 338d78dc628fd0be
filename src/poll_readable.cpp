#include "poll_readable.h"

#include <poll.h>

#include <algorithm>

namespace cuc {

int PollReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Capped so the millisecond count always fits poll's int.
  const int timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
  pollfd watched{fd, POLLIN, 0};
  return poll(&watched, 1, timeout_ms);
}

}  // namespace cuc
