#include "bounded_write.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "eintr.h"
#include "poll_ready.h"

namespace cuc {

bool WriteWithin(int fd, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (PollWritable(fd, deadline) != 0) return false;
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
