#include "bounded_write.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "eintr.h"

namespace cuc {

namespace {

// Waits for `fd` to take a write, no later than `deadline` (or not at all
// once it has passed). True when it does, or when it reports an error that
// the write itself will then return.
bool PollWritable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
    pollfd watched{fd, POLLOUT, 0};
    const int rc = poll(&watched, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc == 0 && timeout_ms == 0) return false;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool WriteWithin(int fd, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (!PollWritable(fd, deadline)) return false;
    // Room for PIPE_BUF bytes is what a writable pipe promises, so a piece
    // no larger never blocks, and goes in whole.
    const std::size_t piece = std::min<std::size_t>(size - done, PIPE_BUF);
    const ssize_t n = RetryOnEintr([&] { return write(fd, data + done, piece); });
    if (n <= 0) return false;  // closed, broken or full: the rest is dropped
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace cuc
