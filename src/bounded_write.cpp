#include "bounded_write.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bounds.h"
#include "eintr.h"
#include "monotonic_clock.h"
#include "paths.h"
#include "poll_ready.h"
#include "send_flags.h"
#include "signal_handling.h"

namespace cuc {

namespace {

using Clock = MonotonicClock;

enum class Kind { kNeverWaits, kSocket, kPipe, kMayWait };

// Only what is known never to wait for a reader is written as it is: a
// regular file, or the null device. Anything else (a pipe, a terminal, an
// eventfd, a device of any other kind, or a kind that cannot be told) may
// block, and is bounded.
Kind KindOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Kind::kMayWait;
  if (S_ISSOCK(st.st_mode)) return Kind::kSocket;
  if (S_ISREG(st.st_mode)) return Kind::kNeverWaits;
  if (S_ISFIFO(st.st_mode)) return Kind::kPipe;
  if (S_ISCHR(st.st_mode)) {
    struct stat null_device {};
    if (stat(kDevNullPath.data(), &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
        st.st_rdev == null_device.st_rdev) {
      return Kind::kNeverWaits;
    }
  }
  return Kind::kMayWait;
}

bool WriteToSocket(int fd, const char* data, std::size_t size, Clock::time_point deadline, std::size_t& done) {
  while (done < size) {
    if (PollWritable(fd, deadline) != 0) return false;
    const ssize_t n = RetryOnEintr([&] { return send(fd, data + done, size - done, MSG_DONTWAIT | kNoSignal); });
    // Ready but refusing: poll looks once more, but never past the deadline.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (n <= 0) return false;  // closed, broken or refusing: the rest is dropped
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteInPieces(int fd, const char* data, std::size_t size, Clock::time_point deadline, bool may_wait,
                   std::size_t& done) {
  while (done < size) {
    if (may_wait && PollWritable(fd, deadline) != 0) return false;
    const std::size_t piece = std::min<std::size_t>(size - done, PIPE_BUF);
    const ssize_t n = write(fd, data + done, piece);
    if (n < 0 && errno == EINTR) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // A descriptor the caller made non-blocking: poll waits for room, but
    // never past the deadline.
    if (n < 0 && may_wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (n <= 0) return false;  // closed, broken or full: the rest is dropped
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteWithin(int fd, const char* data, std::size_t size, Clock::time_point deadline, std::size_t* written) {
  std::size_t done = 0;
  std::size_t& count = written != nullptr ? *written : done;
  count = 0;
  const Kind kind = KindOf(fd);
  switch (kind) {
    case Kind::kSocket:
      return WriteToSocket(fd, data, size, deadline, count);
    case Kind::kPipe:
    case Kind::kMayWait: {
      const WaitInterrupt interrupt(deadline);
      if (interrupt.Armed()) return WriteInPieces(fd, data, size, deadline, true, count);
      // Without the timer, only a pipe is written: there, room by poll's
      // word is room for a piece of PIPE_BUF bytes, which then goes in
      // without a wait (unless another writer takes the room first). Room
      // on a terminal promises no such thing, and an unknown kind nothing.
      if (kind != Kind::kPipe) return false;
      return WriteInPieces(fd, data, size, deadline, true, count);
    }
    case Kind::kNeverWaits:
      break;
  }
  return WriteInPieces(fd, data, size, deadline, false, count);
}

}  // namespace cuc
