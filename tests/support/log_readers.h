// The log's readers, for the log and end-to-end tests: the whole log read,
// its stamps' local time, and readers that stopped (a full pipe, a full
// system logger, a stalled terminal).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace cuc::testing {

// Everything `fd` gives until end of file (or, for a non-blocking one,
// until nothing is waiting), retrying interrupted reads.
inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      return text;
    }
  }
}

// The local time now, as the log's entry prefix writes it:
// "YYYY-MM-DD HH:MM:SS.mmm" (so that two stamps sort as their times do).
inline std::string LocalTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  char with_ms[48];
  std::snprintf(with_ms, sizeof with_ms, "%s.%03ld", when, now.tv_nsec / 1000000);
  return with_ms;
}

// A pipe already full, its write end blocking again, as a reader that
// stopped reading leaves it. Returns the bytes it holds, or 0 on failure.
inline std::size_t MakeFullPipe(int fds[2]) {
  if (pipe(fds) != 0) return 0;
  (void)fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  (void)fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return 0;
  const std::string filler(PIPE_BUF, 'f');
  std::size_t filled = 0;
  for (ssize_t n; (n = write(fds[1], filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
  if (fcntl(fds[1], F_SETFL, 0) != 0) return 0;
  return filled;
}

// Sends datagrams to the socket bound at `path` until its queue takes no
// more, as a system logger that stopped reading leaves it. Returns false
// when it could not connect, or the queue never filled.
inline bool FillDatagramQueue(const std::string& path) {
  // fcntl, not SOCK_NONBLOCK: a Mac has no such flag.
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  bool full = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string junk(512, 'j');
    for (int sent = 0; sent < 100000 && !full; ++sent) full = send(fd, junk.data(), junk.size(), 0) < 0 && errno == EAGAIN;
  }
  close(fd);
  return full;
}

// A pseudo-terminal whose reader read a little and then stopped: `fds[0]`
// the master, `fds[1]` the other end, blocking. Less room is left than a
// long entry needs, but poll says it takes a write. Returns false on failure.
inline bool MakeStalledTerminal(int fds[2]) {
  fds[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fds[0] < 0 || grantpt(fds[0]) != 0 || unlockpt(fds[0]) != 0) return false;
  fds[1] = open(ptsname(fds[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int filler = open(ptsname(fds[0]), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fds[1] < 0 || filler < 0) return false;
  // The line discipline takes from the terminal's buffer in the background:
  // full only once a pause brings no more room.
  const std::string block(256, 'f');
  for (bool took_more = true; took_more;) {
    took_more = false;
    while (write(filler, block.data(), block.size()) > 0) took_more = true;
    const timespec pause{0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  close(filler);
  char taken[1000];
  if (read(fds[0], taken, sizeof taken) <= 0) return false;
  const timespec pause{0, 50 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  pollfd writable{fds[1], POLLOUT, 0};
  return poll(&writable, 1, 0) == 1;
}

}  // namespace cuc::testing
